<?php
// The baseline: the same request without a session.
echo "1\n";
