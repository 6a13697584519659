#pragma once
// The service's own libusb context, on which every USB device list poll makes its USB tree. main makes it
// before any poller exists and ends it only after every poller has been joined.

struct libusb_context;

// Null until libusb_context_create runs, and again after libusb_context_destroy or a failed initialisation.
extern libusb_context* g_libusbContext;

// Initialises the context with libusb's default options; false (logged) when libusb cannot be initialised,
// in which case every USB tree made on it reports oErrInitialization.
bool libusb_context_create();
// Ends the context; nothing may use it any more.
void libusb_context_destroy();
