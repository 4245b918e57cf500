"""Debian's python3-serial as the client of ampflash-sim's RFC 2217 server.

Usage: /usr/bin/python3 pyserial_session.py URL IMAGE BLOCKS
  URL     rfc2217://127.0.0.1:PORT
  IMAGE   the flash write program to upload, its bit-rate byte set for 57600
  BLOCKS  data blocks of 32 bytes each

Drives the DISPLAY CPU as the tool does: DTR and RTS, the break sequence,
the bit-rate adjustment at 19200, the erase, the write program's upload, the
rate change to 57600 and the data blocks. Prints one "name=value" line per
step: what came back, in hex, for the test to judge.
Run it from a folder other than the project's root (its serial/ folder would
hide the module).
"""
import sys
import time

import serial

BLOCK = 32
UPLOAD_CHUNK = 73


def hexs(data):
    return data.hex() if data else "-"


def main():
    url, image_path, blocks_path = sys.argv[1:4]
    with open(image_path, "rb") as f:
        image = f.read()
    with open(blocks_path, "rb") as f:
        blocks = f.read()

    port = serial.serial_for_url(url, baudrate=19200, timeout=0.5)
    print("module=" + serial.__file__)

    port.dtr = False
    port.rts = False
    port.dtr = True
    port.rts = True
    print("modem=%d%d" % (port.dtr, port.rts))

    # break 250 ms, idle 250 ms, break 1000 ms, idle 600 ms, then purge
    for on, hold in ((True, 0.25), (False, 0.25), (True, 1.0), (False, 0.6)):
        port.break_condition = on
        time.sleep(hold)
    port.reset_input_buffer()

    answer = b""
    for _ in range(6):
        port.write(b"\x00")
        answer = port.read(1)
        if answer == b"\x00":
            break
    print("bitrate=" + hexs(answer))

    port.write(b"\x55")
    port.timeout = 2.0
    print("erase=" + hexs(port.read(1)))
    port.timeout = 0.5

    size = len(image).to_bytes(2, "big")
    port.write(size)
    print("size=" + hexs(port.read(2)))
    echo_ok = True
    for at in range(0, len(image), UPLOAD_CHUNK):
        chunk = image[at:at + UPLOAD_CHUNK]
        port.write(chunk)
        if port.read(len(chunk)) != chunk:
            echo_ok = False
    print("echo=%s" % ("ok" if echo_ok else "bad"))
    print("final=" + hexs(port.read(1)))

    # The write program has moved the channel to 57600.
    port.baudrate = 57600
    print("rate=%d" % port.baudrate)
    replies = b""
    for at in range(0, len(blocks), BLOCK):
        port.write(blocks[at:at + BLOCK])
        replies += port.read(1)
    print("replies=" + hexs(replies))
    port.close()


if __name__ == "__main__":
    main()
