"""An independent Engine API client (python3-docker) against the fake engine.

  python_client.py SOCKET_PATH SINCE UNTIL

Lists the running containers, inspects each, reads two samples of the
first one's stats stream and the container events between SINCE and UNTIL
(Unix seconds), and prints what it read as one JSON object.
"""
import json
import sys

import docker


def main():
    sock, since, until = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    client = docker.DockerClient(base_url="unix://" + sock, version="1.44", timeout=10)
    api = client.api
    running = api.containers(filters={"status": "running"})
    out = {"list": sorted(c["Id"] for c in running), "inspect": {}, "stats": [], "events": []}
    for c in running:
        d = api.inspect_container(c["Id"])
        out["inspect"][c["Id"]] = {
            "name": d["Name"], "image": d["Config"]["Image"], "running": d["State"]["Running"],
            "health": d["State"].get("Health", {}).get("Status", ""), "env": d["Config"]["Env"]}
    if running:
        stream = api.stats(running[0]["Id"], stream=True, decode=True)
        for sample in stream:
            out["stats"].append({
                "id": sample["id"],
                "total": sample["cpu_stats"]["cpu_usage"]["total_usage"],
                "pre_total": sample["precpu_stats"]["cpu_usage"]["total_usage"],
                "memory": sample["memory_stats"]["usage"],
                "rx": sample["networks"]["eth0"]["rx_bytes"]})
            if len(out["stats"]) == 2:
                break
        stream.close()
    for ev in api.events(since=since, until=until, decode=True, filters={"type": "container"}):
        out["events"].append([ev["Action"], ev["Actor"]["ID"]])
    try:
        api.inspect_container("no-such-container")
    except docker.errors.NotFound as e:
        out["not_found"] = e.explanation
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
