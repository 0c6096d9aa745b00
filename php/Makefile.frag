# `make test` runs the extension's .phpt tests with PHP's run-tests.php (TESTS=... picks others).
TESTS = $(top_srcdir)/php/tests
