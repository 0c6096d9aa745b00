#!/usr/bin/env bash
# Debian's php8.2-fpm behind Debian's nginx with the extension from the project's .deb
# (tests/hosts/fpm/run.sh): pools kept apart, counts through recycling, reloads and kill -9.
TALLOWCASK_SUITE=${TALLOWCASK_SUITE:-fpm} exec bash "$(dirname "$0")/../../tests/hosts/fpm/run.sh" "$(cd "$(dirname "$0")/../.." && pwd)/build/fpm"
