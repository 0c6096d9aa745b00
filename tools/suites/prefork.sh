#!/usr/bin/env bash
# Debian's Apache prefork with libapache2-mod-php8.2 and the extension from the project's .deb
# (tests/hosts/prefork/run.sh): virtual hosts' settings, counts through child replacement,
# restarts and kill -9.
TALLOWCASK_SUITE=${TALLOWCASK_SUITE:-prefork} exec bash "$(dirname "$0")/../../tests/hosts/prefork/run.sh" "$(cd "$(dirname "$0")/../.." && pwd)/build/prefork"
