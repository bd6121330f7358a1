// What differs between the platforms' sockets, for the web page's server.
#ifndef GP_PLATFORM_NET_H_
#define GP_PLATFORM_NET_H_

// Whether a listening socket may take SO_REUSEADDR: on POSIX it only lets a
// restart bind while old connections linger; on Windows it would let another
// program bind the same port.
bool reuseListenAddress();

#endif  // GP_PLATFORM_NET_H_
