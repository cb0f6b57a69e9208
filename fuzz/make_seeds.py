#!/usr/bin/python3
"""Writes the seed corpus in fuzz/corpus/<target>/: a handful of meaningful inputs per target (the
frames, answers, JSON texts, command lines and paths the program really meets). Run it again after
changing an input layout; fuzz/run-fuzzers.sh fuzzes from a copy, so the files stay as written here."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def f32(v):
    return struct.pack("<f", v)


def pstr(s):
    b = s.encode()
    return bytes([len(b)]) + b


def report(b):
    """A whole 64-byte input report."""
    return b + bytes(64 - len(b))


# An answer block of the description command: version bytes, print and software numbers, hardware
# configuration, production data, the firmware text, then a dictionary with a bootloader entry
# (key 1, extended length 9) and an entry the program skips (key 5, size class 2).
DESCRIPTION_HEAD = bytes([0xEE, 0x03, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x34, 0x12, 0x07, 0xCD, 0xAB]) + pstr("Qn9 fw 1.3")
DESCRIPTION_DICT = bytes([0x0F, 0x09, 0x0C, 0x00, 0x03, 0x00, 0x01, 0x00, 0x02]) + b"bl" + bytes([0x2A, 9, 9, 9, 9])
DESCRIPTION = DESCRIPTION_HEAD + DESCRIPTION_DICT


def capabilities(channels, name="Qn9 logger"):
    """A class-2 capability block: header, currents, name, then the channels field by field."""
    b = bytes([0x01, 0x00, len(channels)]) + struct.pack("<HHH", 5, 500, 1000)
    b += f32(0.5) + f32(12.25) + f32(3.0) + pstr(name)
    for field in range(3):
        b += b"".join(pstr(c[field]) for c in channels)
    return b + bytes(c[3] for c in channels)


CAPS = capabilities([("T", "Temperature", "\u00b0C", 0x0A), ("H", "Humidity", "%", 0x13)])


def answer(status, data=b""):
    return bytes([status, len(data)]) + data


def chunk(remaining, data, status=0):
    return answer(status, struct.pack("<H", remaining) + data)


DISCOVER = 0x00
DESCRIBE = 0x01
CAPS_CLASS2 = 0x02 | 2 << 3
TRIGGER = 0x03
READ_LATEST = 0x04
READ_NEW_2CH = 0x05 | 2 << 3

discover_answer = answer(0, bytes([0x02, 0x78, 0x56, 0x34, 0x12, 0x02]))
current_answer = answer(0, bytes([0x13]) + f32(21.5) + f32(48.25))
setup = (bytes([DISCOVER]) + discover_answer + bytes([DESCRIBE]) + chunk(len(DESCRIPTION), DESCRIPTION)
         + bytes([CAPS_CLASS2]) + answer(0, bytes([0xDE, 0xAD, 0xBE, 0xEF])) + chunk(len(CAPS), CAPS)
         + bytes([TRIGGER]) + answer(0) + bytes([READ_LATEST]) + current_answer)
half = len(DESCRIPTION) // 2

# Reader scripts: a count of op bytes, the ops (bits 0-2 the read, bits 3-7 an argument), the bytes.
BYTE, U16, U32, F32, PSTR, SEEK, DICT = range(7)


def script(ops, data):
    return bytes([len(ops)]) + bytes(ops) + data


CORPUS = {
    "packet": {
        "answer_payload_check": bytes([0x01, 0x60, 0x02, 0xAA, 0xBB, 0x37]),
        "report_more_data": report(bytes([0x01, 0x50, 0x00])),
        "report_discover": report(bytes([0x01, 0x40, 0x06, 0x02, 0x78, 0x56, 0x34, 0x12, 0x02])),
        "three_bytes_check": bytes([0x01, 0x05, 0x7F]),
        "two_bytes": bytes([0x02, 0xC0]),
        "length_without_payload_bit": bytes([0x01, 0x00, 0x01, 0x09]),
        "length_too_long": bytes([0x01, 0x20, 10, 1, 2, 3, 4, 5]),
    },
    "reader": {
        "discover": script([BYTE, U32, BYTE], bytes([0x02, 0x78, 0x56, 0x34, 0x12, 0x02])),
        "description": script([BYTE, U16, U16, U16, U16, BYTE, U16, PSTR, DICT], DESCRIPTION),
        "capabilities_head": script([BYTE, BYTE, BYTE, U16, U16, U16, F32, F32, F32, PSTR, PSTR, PSTR], CAPS),
        "dictionary_only": script([], DESCRIPTION_DICT),
        "short_tail": script([U32, U32, SEEK | 31 << 3, U16, PSTR], bytes([1, 2, 3, 4, 5, 6])),
    },
    "commands": {
        "setup_and_reading": setup,
        "description_in_two_chunks": bytes([DESCRIBE]) + chunk(len(DESCRIPTION), DESCRIPTION[:half])
        + chunk(len(DESCRIPTION) - half, DESCRIPTION[half:]),
        "new_data_more": bytes([READ_NEW_2CH]) + answer(0x10, struct.pack("<I", 32000) + struct.pack("<H", 100)
                                                         + f32(1.0) + f32(2.0) + struct.pack("<H", 200) + f32(3.0)
                                                         + f32(4.0)),
        "not_ready_then_timeout": bytes([TRIGGER]) + answer(5) + bytes([READ_LATEST, 0xFF]),
        "unplugged": bytes([READ_LATEST, 0xFE, DISCOVER]),
        "capabilities_short_hash": bytes([CAPS_CLASS2]) + answer(0, bytes([1, 2])) + chunk(len(CAPS), CAPS),
    },
    "capabilities_json": {
        "two_channels": (b'{"hash":"3q2+7w==","class":2,"value":{"version":1,"extension":0,"number_of_channels":2,'
                         b'"lead_time":5,"conversion_time":500,"pause_time":1000,"idle_current":0.5,'
                         b'"cycle_current_warm":12.25,"cycle_current_cold":3,"name":"Qn9 logger","channels":'
                         b'{"0":{"short":"T","name":"Temperature","unit":"\xc2\xb0C","disp_accuracy":{"digits":2,'
                         b'"mode":1,"fmt":"%0.2f"}},"1":{"short":"H","name":"Humidity","unit":"%","disp_accuracy":'
                         b'{"digits":3,"mode":2,"fmt":"%0.3e"}}}},"ext_class":0,"ext_value":null}'),
        "hash_as_array_mixed_case": b'{"Hash":[1,2,3,4],"CLASS":2,"Value":{"Channels":{"10":{"Unit":"V"}}}}',
        "value_before_class": b'{"value":{"idle_current":1e-45,"name":"\\u00e9\\ud83d\\ude00"},"class":2}',
        "other_class": b'{"class":3,"value":{"anything":[true,false,null]},"ext_value":{"x":1}}',
        "null": b"null",
        "bad_channel_key": b'{"class":2,"value":{"channels":{"256":{}}}}',
    },
    "json_writer": {
        "nested_text": b'{"a":[1,2.5,"x<y>&z"],"b":"\xe2\x80\xa8\xff"}' + bytes(range(0, 40, 3)),
        "utf8_mix": "h\u00e9llo \U0001F600 \u2029".encode() + b"\xc3\x28\xed\xa0\x80" + bytes([9, 10, 200, 7]),
        "floats_and_times": struct.pack("<16I", *range(0x3F800000, 0x3F800010)),
        "raw_document": b'  { "k" : [ 1 , "<\\u0041>" , null ] }  ' + bytes([3, 3, 3, 3, 10]),
    },
    "options": {
        "mqtt_broker": b"tervano\0-vv\0--mqtt\0--broker\0tcp://broker.local:1883",
        "siteplex_no_browser": b"/usr/bin/tervano\0--siteplex=localhost:7443\0--no-browser",
        "help": b"tervano\0-h",
        "verbose_number": b"tervano\0--verbose=0x10\0-v=3",
        "switch_value_then_end": b"tervano\0--version=false\0--\0--bogus",
        "unknown_shorthand": b"tervano\0-vx",
        "simulate_hidden": b"tervano\0--simulate\0scenario.json\0--dev",
        "missing_value": b"tervano\0--broker",
    },
    "clean_path": {
        "root": b"/",
        "live": b"/live",
        "dots_and_slashes": b"/a/../b/./c//",
        "climb_above_root": b"../../etc/passwd",
        "asset": b"/static/js/main.4f1e2a.chunk.js",
        "trailing_dot_dot": b"/x/y/..",
        "empty": b"",
    },
}


def main():
    for target, files in CORPUS.items():
        d = os.path.join(HERE, "corpus", target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
