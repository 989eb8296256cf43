/*
 * link_check.exe: RevOro.lib as an MSVC-style linker takes it. Built with
 * clang for the MSVC target and linked by lld-link with /SAFESEH (what
 * Visual Studio's 32-bit projects set), against the import library alone:
 * no C run-time and no SDK, hence the exports declared here by hand. Run,
 * it makes one handle through the DLL and exits 0.
 */
typedef struct REVOROSTRUCT REVOROSTRUCT;
__declspec(dllimport) REVOROSTRUCT* __cdecl ND_Init(void);
__declspec(dllimport) void __cdecl ND_Uninit(REVOROSTRUCT* pStruct);
__declspec(dllimport) const char* __cdecl ND_ErrorString(int error);

int __cdecl LinkCheckEntry(void) {
    REVOROSTRUCT* h = ND_Init();
    const char* name = ND_ErrorString(90001);
    if (h == 0) return 1;
    ND_Uninit(h);
    return name != 0 && name[0] != '\0' ? 0 : 2;
}
