#!/usr/bin/python3
"""The receiver simulator behaves as the line: paced at the port's speed, garbage while the
speeds differ, NMEA once they agree, and the 38400-baud command answered."""
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "gps_receiver_sim.py")


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def speed(self, baud):
        a = termios.tcgetattr(self.fd)
        a[0] = termios.IGNPAR | termios.ICRNL
        a[1], a[3] = 0, 0
        a[2] = termios.CLOCAL | termios.CREAD | termios.CS8
        a[4] = a[5] = getattr(termios, "B%d" % baud)
        a[6][termios.VMIN], a[6][termios.VTIME] = 0, 0
        termios.tcsetattr(self.fd, termios.TCSANOW, a)
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def read_for(self, seconds):
        data = b""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data += os.read(self.fd, 4096)
            except BlockingIOError:
                pass
            time.sleep(0.01)
        return data

    def read_until(self, marker, seconds=60):
        """Reads until marker came; the time-out only ends a silent simulator."""
        data = b""
        end = time.monotonic() + seconds
        while marker not in data and time.monotonic() < end:
            data += self.read_for(0.1)
        return data

    def drain(self):
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def close(self):
        os.close(self.fd)


class SimTest(unittest.TestCase):
    def start(self, *args):
        self.dir = tempfile.TemporaryDirectory()
        link = os.path.join(self.dir.name, "ttyS4")
        self.sim = subprocess.Popen([sys.executable, SIM, "--link", link] + list(args),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # Unbuffered lines, so that select() sees every line the simulator wrote.
        self.out = os.fdopen(os.dup(self.sim.stdout.fileno()), "rb", buffering=0)
        self.assertTrue(self.out.readline().startswith(b"ready"))
        self.port = Port(link)

    def event(self, prefix, seconds=120):
        """Waits for the simulator to report an event: a busy machine may make it late, but
        one that never comes fails the test rather than holding it."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            self.assertGreater(left, 0, "no %r from the simulator within %d s" % (prefix, seconds))
            if not select.select([self.out], [], [], left)[0]:
                continue
            line = self.out.readline().decode()
            self.assertTrue(line, "the simulator ended before " + prefix)
            if line.startswith(prefix):
                return line

    def tearDown(self):
        self.port.close()
        self.out.close()
        self.sim.stdout.close()
        self.sim.stdin.close()
        self.sim.wait(timeout=10)
        self.dir.cleanup()

    def test_garbage_at_the_port_speed_while_speeds_differ(self):
        self.start("--module-baud", "9600", "--cold", "0")
        for baud in (38400, 4800):
            with self.subTest(baud=baud):
                self.port.speed(baud)
                self.event("speed %d" % baud)
                self.port.read_for(0.3)
                # Paced at the line speed: never faster; a busy machine may make it slower.
                data = self.port.read_for(2.0)
                rate = len(data) / 2.0
                self.assertGreater(len(data), 0)
                self.assertLess(rate, baud / 10 * 1.3)
                self.assertNotIn(b"\n", data)
                self.assertGreater(data.count(b"\0"), len(data) // 10)

    def test_nmea_paced_and_switched_by_the_command(self):
        self.start("--module-baud", "9600", "--cold", "0")
        self.port.speed(9600)
        data = self.port.read_for(2.5)
        # One second's burst takes len / 960 seconds on the line: the bytes of 2.5 s stay
        # under what 9600 baud carries.
        self.assertLess(len(data), 960 * 2.6)
        self.assertIn(b"$GPRMC,", data + self.port.read_until(b"$GPRMC,"))
        for ch in b"$PGKC147,38400*3E\r\n":
            os.write(self.port.fd, bytes([ch]))
        self.event("module 38400")
        self.port.speed(38400)
        self.event("speed 38400")
        self.port.read_for(0.3)
        data = self.port.read_until(b"$GPRMC,")
        self.assertIn(b"$GPRMC,", data)
        self.assertNotIn(b"\0", data)

    def test_command_after_noise_on_the_line_is_heard(self):
        # The port left at its default for a while (38400, echo on) hears the module's noise and
        # echoes it back to the module: the driver's command after it must still switch it.
        self.start("--module-baud", "9600", "--cold", "0")
        time.sleep(1.0)
        self.port.speed(9600)
        self.event("speed 9600")
        self.assertIn(b"$GPRMC,", self.port.read_until(b"$GPRMC,"))
        for ch in b"$PGKC147,38400*3E\r\n":
            os.write(self.port.fd, bytes([ch]))
        self.event("module 38400", seconds=30)

    def test_command_at_the_wrong_speed_is_not_heard(self):
        self.start("--module-baud", "9600", "--cold", "0")
        self.port.speed(38400)
        time.sleep(0.2)
        for ch in b"$PGKC147,38400*3E\r\n":
            os.write(self.port.fd, bytes([ch]))
        self.port.read_for(0.5)
        data = self.port.read_for(1.0)
        self.assertNotIn(b"$GPRMC,", data)

    def test_unplug_is_silence_and_plug_a_cold_start(self):
        self.start("--module-baud", "38400", "--cold", "2")
        self.port.speed(38400)
        self.assertIn(b"$GPRMC,", self.port.read_until(b"$GPRMC,"))
        self.sim.stdin.write("unplug\n")
        self.sim.stdin.flush()
        self.event("unplugged")
        self.port.drain()  # what went out before the unplug
        self.assertEqual(self.port.read_for(1.5), b"")
        self.sim.stdin.write("plug\n")
        self.sim.stdin.flush()
        self.assertIn(b",V,", self.port.read_until(b",V,"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
