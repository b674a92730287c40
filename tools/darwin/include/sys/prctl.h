// A Linux-only header: shared code that includes it does not build for macOS.
#error "<sys/prctl.h> is Linux-only; it does not exist on macOS"
