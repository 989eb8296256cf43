/* The same checks in C++, where a PFN_ND_ type that differs from its export
 * does not compile at all. */
#include "exports.c"
