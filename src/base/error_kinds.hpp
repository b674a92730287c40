// The kinds of failure, in one list: what a caller may act on without reading an error's text.
// A kind says what went wrong, not where; the text says where. Add a row only when some caller
// decides differently on it.
//
// Each row is ERROR_KIND(name, "name"); include this file with ERROR_KIND defined (no guard).

// None of the below: a refused argument, a piece missing from this build.
ERROR_KIND(other, "other")
// An OS call failed (file, process, memory) and no plainer kind fits.
ERROR_KIND(system, "system")
// The work was stopped on purpose: a context canceled, a client or listener closed.
ERROR_KIND(cancelled, "cancelled")
// A deadline or time limit passed.
ERROR_KIND(timeout, "timeout")
// A host could not be resolved or connected to.
ERROR_KIND(dial, "dial")
// The TLS settings, the handshake or the peer's certificate failed.
ERROR_KIND(tls, "tls")
// The peer closed or reset the connection: a kept-alive one may just have gone stale.
ERROR_KIND(closed, "closed")
// A peer broke its protocol: a malformed HTTP message, a redirect we do not follow.
ERROR_KIND(protocol, "protocol")
// An answer came with a status we refuse ("HTTP 404").
ERROR_KIND(http_status, "http_status")
// A size limit was passed, or a length did not match the one promised.
ERROR_KIND(size, "size")
// Content did not match its SHA-256 or checksum.
ERROR_KIND(digest, "digest")
// A release that the key the launcher was built with did not sign.
ERROR_KIND(signature, "signature")
// A malformed archive, pack, manifest or JSON document.
ERROR_KIND(format, "format")
// A name or file refused: it escapes its folder, or is not the type of file it must be.
ERROR_KIND(path, "path")
// A program we ran ended with a failure status or a signal.
ERROR_KIND(exit, "exit")
