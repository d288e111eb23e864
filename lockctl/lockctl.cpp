// Placeholder until the client lands.
#include <cstdio>
int main() { std::fputs("lockctl: not built yet\n", stderr); return 1; }
