<?php
// A page without a session.
echo "ok\n";
