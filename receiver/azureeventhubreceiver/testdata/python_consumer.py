"""Reads a hub with the Azure SDK's Event Hubs consumer client; prints what it
got as one JSON object.

usage: python_consumer.py PORT CA_FILE CONNECTION_STRING PARTITION SEQUENCE COUNT
Reads COUNT events of PARTITION from after sequence number SEQUENCE (-1: the
first event).
"""
import json
import sys
import threading
import traceback

import azure.eventhub._configuration as configuration
from azure.eventhub import EventHubConsumerClient
from azure.eventhub._pyamqp.sasl import SASLTransport
from azure.eventhub._pyamqp import _transport as pyamqp_transport

port, ca_file, conn, partition, sequence, count = sys.argv[1:7]
# The client dials the AMQPS port (5671) of the endpoint's host, and a port
# in the endpoint would go into the tokens' resource; the hub under test
# listens on another port.
configuration.DEFAULT_AMQPS_PORT = int(port)
SASLTransport.__init__.__kwdefaults__["port"] = int(port)

# The SDK's AMQP code reads frames' fields by position, so a peer that
# leaves trailing fields out or null at their defaults (as Qpid Proton does;
# the service sends them) breaks it: each decoded frame is filled up to its
# performative's fields, with the protocol's defaults where they are read.
# (This SDK version's other transport, over Debian's uAMQP 1.5, does not run.)
_ARITY = {0x10: 10, 0x11: 8, 0x12: 14, 0x13: 11, 0x14: 11, 0x15: 6, 0x16: 3, 0x17: 1, 0x18: 1}
_DEFAULTS = {(0x10, 2): 4294967295, (0x10, 3): 65535, (0x11, 4): 4294967295, (0x12, 13): {}, (0x13, 9): False,
             (0x13, 10): False}
_decode_frame = pyamqp_transport.decode_frame


def _full_frame(data):
    frame_type, fields = _decode_frame(data)
    payload = [fields.pop()] if frame_type == 0x14 else []
    fields += [None] * (_ARITY.get(frame_type, len(fields)) - len(fields))
    for i, value in enumerate(fields):
        default = _DEFAULTS.get((frame_type, i))
        if value is None and default is not None:
            fields[i] = dict(default) if isinstance(default, dict) else default
    return frame_type, fields + payload


pyamqp_transport.decode_frame = _full_frame

client = EventHubConsumerClient.from_connection_string(
    conn, consumer_group="$Default", connection_verify=ca_file, retry_total=0)
out = {}
try:
    out["partitions"] = client.get_partition_ids()
    hub = client.get_eventhub_properties()
    out["hub"] = {"name": hub["eventhub_name"], "partition_ids": hub["partition_ids"]}
    p = client.get_partition_properties(partition)
    out["partition"] = {k: p[k] for k in ("id", "beginning_sequence_number", "last_enqueued_sequence_number",
                                          "last_enqueued_offset", "is_empty")}
    events = []
    done = threading.Event()

    def on_event(_, event):
        if event is None:
            return
        events.append({
            "body": event.body_as_str(),
            "sequence_number": event.sequence_number,
            "offset": event.offset,
            "enqueued_ms": int(event.enqueued_time.timestamp() * 1000),
            "properties": {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                           for k, v in (event.properties or {}).items()},
        })
        if len(events) >= int(count):
            done.set()

    def on_error(_, error):
        out.setdefault("errors", []).append(str(error))
        done.set()

    start = "-1" if sequence == "-1" else int(sequence)
    reader = threading.Thread(target=client.receive, kwargs=dict(
        on_event=on_event, on_error=on_error, partition_id=partition, starting_position=start,
        starting_position_inclusive=False, max_wait_time=1))
    reader.start()
    done.wait(30)
    out["events"] = events
except Exception as e:  # noqa: BLE001: the caller reads the text
    traceback.print_exc()
    out["exception"] = f"{type(e).__name__}: {e}"
finally:
    client.close()
print(json.dumps(out, sort_keys=True))
