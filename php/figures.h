// The store's figures as PHP shows them: the function tallowcask_info() and the rows of the
// extension's phpinfo() section, both from one snapshot of the service's figures, with which
// processes share the store (process_model.h).
//
// Thread rules: call from a request (or phpinfo) on its own thread; the figures are read
// without stopping other requests, so each is a recent value.
#pragma once

#include "php_tallowcask.h"

namespace tallowcask::phpext {

// Fills `array` (an initialised, empty PHP array) with the figures.
void figures_array(zval* array);

// Prints the figures as rows of phpinfo()'s table.
void print_figures();

extern const zend_function_entry figure_functions[];

}  // namespace tallowcask::phpext
