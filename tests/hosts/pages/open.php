<?php
// Whether this pool's user can read the file at ?path (another pool's session files).
echo @file_get_contents((string)$_GET['path']) === false ? 'refused' : 'read', "\n";
