// Linked first into every program of the mold build (cmake/QuenloOptions.cmake):
// an initialised thread-local, so that no program's thread-locals are all
// zero-filled.
extern "C" {
__attribute__((used)) thread_local char quenlo_tls_anchor = 1;
}
