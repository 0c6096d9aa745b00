<?php
// The benchmark's baseline: the same answer without a session.
$n = 1;
echo "n=$n\n";
