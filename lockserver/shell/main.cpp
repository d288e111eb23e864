// Placeholder entry until the start-up sequence lands.
#include <cstdio>
int main() { std::fputs("lockserver: entry not built yet\n", stderr); return 1; }
