/*
 * Start-up of the example host when CI builds it with clang-cl and
 * lld-link: the MSVC run-time's own start-up (mainCRTStartup) and its
 * libraries are not on a Debian machine, so this stands in for them over
 * msvcrt.dll, which every Windows and Wine carries. Includes no header, so
 * that nothing here clashes with the declarations of the MinGW headers the
 * host is compiled with.
 */

/* msvcrt.dll's FILE, an array of which __iob_func() returns. */
typedef struct MsvcrtFile {
    char* ptr;
    int cnt;
    char* base;
    int flag;
    int file;
    int charbuf;
    int bufsiz;
    char* tmpfname;
} MsvcrtFile;

typedef struct MsvcrtStartupInfo {
    int newmode;
} MsvcrtStartupInfo;

int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int expandWildcards, MsvcrtStartupInfo* info);
MsvcrtFile* __cdecl __iob_func(void);
void __cdecl exit(int code);
int __cdecl main(int argc, char** argv);

/* The MinGW headers name stdin, stdout and stderr through this function of
 * the newer run-time; msvcrt.dll has the older array. */
MsvcrtFile* __cdecl __acrt_iob_func(unsigned index) { return &__iob_func()[index]; }

void __cdecl mainCRTStartup(void) {
    int argc = 0;
    char** argv = 0;
    char** env = 0;
    MsvcrtStartupInfo info = {0};
    __getmainargs(&argc, &argv, &env, 0, &info);
    exit(main(argc, argv));
}
