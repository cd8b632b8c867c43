#ifndef HOST_RUNTIME_CORE_DUMPS_H
#define HOST_RUNTIME_CORE_DUMPS_H

// Turns core dumps off for this process and the programs it starts: the
// processes of the product hold deciphered passwords and access keys in
// memory, which a core file would leave on disk for whoever reads it. The
// core size limit goes to 0 (soft and hard) and the process is made
// undumpable, except in a sanitizer build, whose leak checker must trace
// the process. False, with a message on stderr, when the limit cannot be
// set.
bool disable_core_dumps();

#endif
