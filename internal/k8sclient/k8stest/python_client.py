"""Reads the fake API server with the Python cluster client and prints what
its models decoded, as one JSON object: the fake must answer in the shapes
that client expects."""
import json
import sys
import threading

from kubernetes import client, watch

url, ca, token = sys.argv[1], sys.argv[2], sys.argv[3]
cfg = client.Configuration()
cfg.host = url
cfg.ssl_ca_cert = ca
cfg.api_key = {"authorization": "Bearer " + token}
api = client.ApiClient(cfg)
core = client.CoreV1Api(api)
apps = client.AppsV1Api(api)

out = {}
names, cont = [], None
while True:
    page = core.list_pod_for_all_namespaces(limit=2, _continue=cont)
    names += [p.metadata.namespace + "/" + p.metadata.name for p in page.items]
    cont = page.metadata._continue
    if not cont:
        break
out["pods"] = names
pod = core.read_namespaced_pod("web-0", "shop")
out["pod"] = {
    "owner": pod.metadata.owner_references[0].kind,
    "managed": len(pod.metadata.managed_fields),
    "restarts": [c.restart_count for c in pod.status.container_statuses],
    "last_reason": pod.status.container_statuses[0].last_state.terminated.reason,
    "cpu_limit": pod.spec.containers[0].resources.limits["cpu"],
    "ip": pod.status.pod_ip,
    "started": pod.status.start_time.isoformat(),
}
node = core.list_node().items[0]
out["node"] = {"name": node.metadata.name, "ready": [c.status for c in node.status.conditions if c.type == "Ready"],
               "allocatable_cpu": node.status.allocatable["cpu"]}
rs = apps.list_namespaced_replica_set("shop").items[0]
out["replicaset"] = {"owner": rs.metadata.owner_references[0].name, "ready": rs.status.ready_replicas}
dep = apps.read_namespaced_deployment("checkout", "shop")
out["deployment"] = {"strategy": dep.spec.strategy.type, "available": dep.status.available_replicas}
out["namespaces"] = [n.metadata.name for n in core.list_namespace().items]

events = []
w = watch.Watch()
for ev in w.stream(core.list_namespaced_pod, "shop", resource_version=sys.argv[4], timeout_seconds=5):
    events.append(ev["type"] + " " + ev["object"].metadata.name)
    if len(events) == 2:
        w.stop()
out["events"] = events
print(json.dumps(out))
