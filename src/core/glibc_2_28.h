// Binds the C library functions whose newest symbol versions are younger
// than glibc 2.28 to the versions that glibc 2.28 already has, so that the
// module built here loads with any glibc from 2.28 on (the manylinux_2_28
// wheels). Not included by any source: the build passes it to every
// translation unit with -include when FLOWKERN_GLIBC_2_28 is on. A name here
// that a file never calls costs nothing (the assembler drops the directive).
//
// Each older version is the same code or a wrapper around it:
// - pthread_create, pthread_attr_setstacksize, pthread_setname_np and
//   pthread_sigmask moved from libpthread into libc in 2.32 and 2.34 and got
//   new versions there; the old ones are the same functions. (Before 2.34
//   they live in libpthread.so.0, which the build then names as needed.)
// - dlsym moved from libdl into libc in 2.34 likewise (libdl.so.2 named too).
// - pow, exp, exp2 and log got new versions in 2.29, without the SVID error
//   wrappers. The old versions still call the same routine (the variant that
//   glibc picks for the processor, FMA or SSE2), and only where its result is
//   an infinity, a NaN or a zero from finite operands they hand over to the
//   old error handler, which in the default (POSIX) mode returns that same
//   value and sets the same errno as the new versions. (glibc 2.36, both pow
//   variants: the same bits and errno on 2x10^7 operand pairs, special values
//   among them.) The module never reads errno after them.
//
// It includes nothing, so that it can stand before Python.h (whose
// configuration must come before any system header); the version names are
// x86-64 glibc's.
#pragma once

#if defined(__x86_64__) && defined(__linux__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.2.5");
__asm__(".symver pthread_setname_np,pthread_setname_np@GLIBC_2.12");
__asm__(".symver pthread_sigmask,pthread_sigmask@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver pow,pow@GLIBC_2.2.5");
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver exp2,exp2@GLIBC_2.2.5");
__asm__(".symver log,log@GLIBC_2.2.5");
#endif
