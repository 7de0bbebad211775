// printk: the kernel console. Lines go to stdout; a test may also capture them.
#pragma once

#include <string>

// Log-level prefixes as the kernel spells them (start-of-header byte and a digit); the
// stand-in strips them before printing.
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// Prints like printf after dropping a leading level prefix. Returns the bytes printed.
// Safe from any thread; each call's text stays whole.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Test hooks: start collecting everything printk prints (it still goes to stdout), and take
// what was collected, which also stops collecting.
void kstub_printk_capture_begin();
std::string kstub_printk_capture_end();

// Drops every line that no capture collects (a fuzz target's millions of inputs), or prints
// again.
void kstub_printk_silence(bool on);
