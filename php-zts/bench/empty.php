<?php
// The benchmark's baseline request: no session, only PHP's own cost of a request.
