// Stand-in for the syntax check: where macOS declares getentropy (see prelude.h for the name).
#pragma once
#include <stddef.h>
#undef getentropy
#ifdef __cplusplus
extern "C" {
#endif
int getentropy(void* buffer, size_t size);
#ifdef __cplusplus
}
#endif
