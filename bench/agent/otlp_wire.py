"""The few protobuf wire pieces the agent benchmarks' loads build OTLP
requests from (length-delimited fields only)."""


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, payload):
    """A length-delimited field `num` holding `payload`."""
    return varint(num << 3 | 2) + varint(len(payload)) + payload
