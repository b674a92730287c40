// Stand-in for the syntax check: the process's arguments as the C runtime keeps them on macOS.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
char*** _NSGetEnviron(void);
#ifdef __cplusplus
}
#endif
