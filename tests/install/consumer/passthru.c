/* A C program linked with the installed pass-thru library (zrbrivet::j2534d or
 * pkg-config's j2534d): it loads, and a call for a device never opened is refused. */
#include <j2534d/j2534.h>

#include <stdio.h>

int main(void) {
    char text[80] = "";
    const long rc = PassThruClose(12345);
    if (PassThruGetLastError(text) != STATUS_NOERROR) return 2;
    printf("j2534d close of no device: %ld (%s)\n", rc, text);
    return rc == STATUS_NOERROR ? 1 : 0;
}
