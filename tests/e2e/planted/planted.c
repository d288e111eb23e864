/* A library planted under the name of one a program needs: loaded, it says so and ends the
   program with a code of its own before main runs. */
#include <unistd.h>

__attribute__((constructor)) static void Planted(void)
{
    static const char line[] = "planted library loaded\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(97);
}
