// Rows read into records one by one.
#pragma once

#include "core/error.h"

#include <vector>

// Each row read on its own: one that cannot be read (a NULL column, a count that is no
// number) is an error naming its table, and the rows beside it still stand. The caller
// decides what such a row costs its request.
template <class T>
using ReadRows = std::vector<Result<T>>;
