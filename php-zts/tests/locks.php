<?php
// Prints the extension's lock figures from phpinfo() (text or HTML), without starting a session.
ob_start();
phpinfo(INFO_MODULES);
preg_match_all('/(Session locks held now|Requests waiting for a session lock)\D*(\d+)/',
    ob_get_clean(), $figures, PREG_SET_ORDER);
foreach ($figures as [, $name, $value]) {
    echo "$name => $value\n";
}
