// Fontconfig keeps its caches for the life of the process, and Qt loads it for every widget even on the
// offscreen platform: those blocks are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
