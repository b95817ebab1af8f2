// A test executable that links refusing_new.cpp gets a non-throwing array new that
// refuses one chosen size, as the script copy meets when memory runs out.
#pragma once

#include <cstddef>

// Sizes equal to this one are refused from now on; 0 refuses none.
void RefuseNothrowArrayNew(std::size_t size);
