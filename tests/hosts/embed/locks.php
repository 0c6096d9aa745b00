<?php
// Prints the extension's lock figures from phpinfo() (text or HTML), without starting a session:
// the tests here and Apache's wait on them to know that a request holds its session.
ob_start();
phpinfo(INFO_MODULES);
preg_match_all('/(Session locks held now|Requests waiting for a session lock)\D*(\d+)/',
    ob_get_clean(), $figures, PREG_SET_ORDER);
foreach ($figures as [, $name, $value]) {
    echo "$name => $value\n";
}
