// What happens when the C++ runtime gives up (an exception that nothing
// catches, or one thrown while another unwinds): the process ends at once.
//
// The runtime's default handler prints the exception's type, demangled, to
// stderr. A GUI program has no console to print to, and that handler brings
// the demangler and a printf along, most of the executable's size. Defining
// the handler here keeps the runtime's own out of the link.
#include <cstdlib>

namespace __gnu_cxx {

// The handler std::terminate calls unless the program installs another one.
// Never returns.
[[noreturn]] void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
