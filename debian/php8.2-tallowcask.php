mod debian/build-ext/tallowcask.so
mod debian/tallowcask.ini
