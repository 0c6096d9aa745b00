<?php
// What the extension says of the store this request uses, and the process serving it.
echo json_encode(tallowcask_info() + ['pid' => getmypid(), 'user' => posix_geteuid()]), "\n";
