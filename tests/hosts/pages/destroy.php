<?php
// Destroys the session.
session_start();
session_destroy();
echo "destroyed ", getmypid(), "\n";
