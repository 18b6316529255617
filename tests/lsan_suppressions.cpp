// Linked into every test program of an AddressSanitizer build.
//
// OpenSSL gives each thread that draws random bytes a generator of its own
// (RAND_get0_public), freed when that thread ends. Connection threads are
// detached: one still running when a test program exits still holds its
// generator, which the leak check then reports although nothing was lost.
// OpenSSL is built without frame pointers, so such a report ends inside
// libcrypto and cannot be told apart by its caller: the suppression names the
// library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
