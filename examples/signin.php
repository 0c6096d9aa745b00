<?php
// Sign in with a name, which the session keeps until you sign out.
session_start();

const MAX_NAME = 64;

if ($_SERVER['REQUEST_METHOD'] === 'POST') {
    $action = $_POST['action'] ?? '';
    if ($action === 'signin') {
        $name = trim((string)($_POST['name'] ?? ''));
        if ($name === '' || strlen($name) > MAX_NAME) {
            $_SESSION['error'] = 'Please give a name of 1 to ' . MAX_NAME . ' characters.';
        } else {
            // A fresh id at sign-in: an id anyone saw before it is worth nothing after it.
            session_regenerate_id(true);
            $_SESSION['name'] = $name;
        }
    } elseif ($action === 'signout') {
        $_SESSION = [];
        session_destroy();
        // The browser drops the cookie when told it expired long ago, under the same path,
        // domain and flags it was set with. setcookie() takes those but not "lifetime".
        $cookie = session_get_cookie_params();
        unset($cookie['lifetime']);
        setcookie(session_name(), '', ['expires' => 1] + $cookie);
    }
    header('Location: signin.php', true, 303);
    exit;
}

$name = $_SESSION['name'] ?? null;
$error = $_SESSION['error'] ?? null;
unset($_SESSION['error']);
$h = fn(string $text): string => htmlspecialchars($text, ENT_QUOTES);
?>
<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign in</title></head>
<body>
<?php if ($name !== null): ?>
<h1>Hello, <span data-name="<?= $h($name) ?>"><?= $h($name) ?></span></h1>
<form method="post"><button name="action" value="signout">Sign out</button></form>
<?php else: ?>
<h1>Sign in</h1>
<?php if ($error !== null): ?><p role="alert"><?= $h($error) ?></p><?php endif ?>
<form method="post">
  <label>Your name <input name="name" maxlength="<?= MAX_NAME ?>" required autofocus></label>
  <button name="action" value="signin">Sign in</button>
</form>
<?php endif ?>
<p><a href="counter.php">Visit counter</a> · <a href="index.php">Home</a></p>
</body>
</html>
