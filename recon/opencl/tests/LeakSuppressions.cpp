// The OpenCL implementation keeps process-wide state (its compiler among it) that it never frees; the
// shared contexts of this library live until the process ends as well.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\nleak:libOpenCL.so\nleak:libclang-cpp\n";
}

// The checker does not scan thread-local storage here: its record of the dynamic TLS of the libraries the
// OpenCL implementation loads can hold a bogus range (seen: 0x1087 to 0x800002189 on the main thread), and
// scanning it faults the checker's tracer, which then aborts a passing test. These tests keep no heap
// memory behind thread-local pointers.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
