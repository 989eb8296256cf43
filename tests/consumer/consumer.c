/* A driver's smallest use of an installed RevOro: header, library, a call
 * that needs no device. */
#include <RevOro.h>
#include <stdio.h>

int main(void) {
    REVOROSTRUCT* h = ND_Init();
    const char* text = ND_ErrorString(90001);
    int ok = h != NULL && h->dwTimeout == 15000 && text != NULL;
    printf("consumer: %s\n", text ? text : "(no text)");
    ND_Uninit(h);
    return ok ? 0 : 1;
}
