// ThreadSanitizer's suppressions for the programs that link cpp-httplib (the
// fake service and the tests). Compiled into them in the thread-sanitizer build
// only, so that they hold wherever the programs run: under ctest, by hand, or
// started by a test with an environment of its own.
//
// Debian's libcpp-httplib-dev ships httplib.h in its split form: declarations
// only, the implementation compiled into libcpp-httplib.so, which is not
// instrumented. No header-only form is packaged, so the library cannot be built
// with -fsanitize=thread here.
//
// TSan then reports races between the server's worker threads inside that
// library (HttpGetTest.ManyAtOnce shows them). Every one seen is on a
// function-local static of the library that is built once and only read after:
//   - the chunked-body terminator string of write_content_chunked(): written by
//     memcpy when the first chunked reply ends, read by send() in another worker;
//   - the set of request methods of Server::parse_request_line() (its 64-byte
//     tree nodes): filled on the first request, read by memcmp in later ones.
// Such a static is constructed under the C++ ABI guard (__cxa_guard_acquire and
// __cxa_guard_release, which TSan intercepts). A later thread tests the guard
// byte with an inline acquire load and, finding it set, skips
// __cxa_guard_acquire: in the library's machine code,
// `movzbl <guard>(%rip),%eax; test %al,%al; jne <use>` just before each use.
// Uninstrumented, that load is invisible to TSan, so it sees no order between
// the construction and the read; the guard orders them. The reports are false.
//
// `called_from_lib` makes TSan ignore the memory accesses of the interceptors
// (memcpy, memcmp, send, malloc, ...) that this one library calls; it also
// passes the library's own mutex calls through unrecorded. The library's other
// accesses were never seen anyway. Our code stays checked, including the
// handlers that the library's threads run, whose shared state is under our own
// mutexes, and the threads themselves are started and joined through
// libstdc++'s std::thread, which TSan still sees. A race in a handler is still
// reported: the suppression names the library and nothing else.
//
// The library's socket calls go unseen too, its close among them; TSan keeps
// per descriptor number the last accesses it saw, and forgets them only at a
// close it sees. So our code must not act on a socket that the library opens
// or closes: our access would outlive the socket, and the next user of its
// number (a directory stream that another thread closes, say) would be
// reported as racing with it. fakecloud therefore accepts, serves and closes
// its connections itself, and the library only parses and writes through them.

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
