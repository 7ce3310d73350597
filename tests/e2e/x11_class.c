/* Prints the WM_CLASS of an X11 window, its instance name and its class on
 * one line each, as a desktop reads them to find the application a window
 * belongs to. Usage: x11_class <window id>. */
#include <stdio.h>
#include <stdlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: x11_class <window id>\n");
        return 2;
    }
    Window window = (Window)strtoul(argv[1], NULL, 0);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "x11_class: cannot open the display\n");
        return 1;
    }
    XClassHint hint = {NULL, NULL};
    int status = 1;
    if (XGetClassHint(display, window, &hint)) {
        printf("%s\n%s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
        status = 0;
    } else {
        fprintf(stderr, "x11_class: the window has no WM_CLASS\n");
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    XCloseDisplay(display);
    return status;
}
