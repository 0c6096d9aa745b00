<?php
// Prints the session the setting "zts_test.show" names (read with get_cfg_var) as JSON.
session_id(get_cfg_var('zts_test.show'));
session_start(['read_and_close' => true]);
echo json_encode($_SESSION), "\n";
