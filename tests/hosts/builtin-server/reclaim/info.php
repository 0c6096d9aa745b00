<?php
$info = tallowcask_info();
unset($info['shards']);
header('Content-Type: application/json');
echo json_encode($info), "\n";
