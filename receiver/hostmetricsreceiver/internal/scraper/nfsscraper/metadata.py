# The NFS scraper's metrics (internal/metadatagen/metadatagen.py).
_NET = {"type": "string", "description": "OSI transport layer or inter-process communication method.",
        "enum": ["udp", "tcp"]}
MEMBER = {
    "type": "nfs",
    "namespace": "quarnel::nfsscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/nfsscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "network.transport": _NET,
        "network.io.direction": {"type": "string", "description": "The network IO operation direction.",
                                 "enum": ["transmit", "receive"]},
        "nfs.server.repcache.status": {"type": "string", "description": "NFS Server replier cache request status.",
                                       "enum": ["hit", "miss", "nocache"]},
        "error.type": {"type": "string", "description": "Describes a class of error the operation ended with.",
                       "enum": ["format", "auth", "client"]},
        "onc_rpc.version": {"type": "int", "description": "ONC/Sun RPC program version."},
        "onc_rpc.procedure.name": {"type": "string", "description": "ONC/Sun RPC procedure name."},
        "nfs.operation.name": {"type": "string", "description": "NFSv4+ operation name."},
    },
    "metrics": {
        "nfs.client.net.count": {
            "description": "Reports the count of kernel NFS client TCP segments and UDP datagrams handled.",
            "unit": "{record}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["network.transport"], "enabled": True},
        "nfs.client.net.tcp.connection.accepted": {
            "description": "Reports the count of kernel NFS client TCP connections accepted",
            "unit": "{connection}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.client.operation.count": {
            "description": "Reports the count of kernel NFSv4+ client operations",
            "unit": "{operation}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["onc_rpc.version", "nfs.operation.name"], "enabled": True},
        "nfs.client.procedure.count": {
            "description": "Reports the count of kernel NFS client procedures",
            "unit": "{procedure}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["onc_rpc.version", "onc_rpc.procedure.name"], "enabled": True},
        "nfs.client.rpc.authrefresh.count": {
            "description": "Reports the count of kernel NFS client RPC authentication refreshes",
            "unit": "{authrefresh}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.client.rpc.count": {
            "description": "Reports the count of kernel NFS client RPCs sent, regardless of whether they're "
                           "accepted/rejected by the server.",
            "unit": "{request}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.client.rpc.retransmit.count": {
            "description": "Reports the count of kernel NFS client RPC retransmits",
            "unit": "{retransmit}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.server.fh.stale.count": {
            "description": "Reports the cumulative count of kernel NFS server stale file handles.",
            "unit": "{fh}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.server.io": {
            "description": "Reports the count of kernel NFS server bytes returned to receive and transmit (read "
                           "and write) requests.",
            "unit": "By", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["network.io.direction"], "enabled": True},
        "nfs.server.net.count": {
            "description": "Reports the count of kernel NFS server TCP segments and UDP datagrams handled.",
            "unit": "{request}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["network.transport"], "enabled": True},
        "nfs.server.net.tcp.connection.accepted": {
            "description": "Reports the count of kernel NFS server TCP connections accepted",
            "unit": "{connection}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nfs.server.operation.count": {
            "description": "Reports the count of kernel NFSv4+ server operations",
            "unit": "{operation}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["onc_rpc.version", "nfs.operation.name"], "enabled": True},
        "nfs.server.procedure.count": {
            "description": "Reports the count of kernel NFS server procedures",
            "unit": "{procedure}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["onc_rpc.version", "onc_rpc.procedure.name"], "enabled": True},
        "nfs.server.repcache.requests": {
            "description": "Reports the kernel NFS server reply cache request count by cache hit status.",
            "unit": "{request}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["nfs.server.repcache.status"], "enabled": True},
        "nfs.server.rpc.count": {
            "description": "Reports the count of kernel NFS server RPCs handled.",
            "unit": "{request}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["error.type"], "enabled": True},
        "nfs.server.thread.count": {
            "description": "Reports the count of kernel NFS server available threads",
            "unit": "{thread}", "sum": {"monotonic": False}, "value": "int", "enabled": True},
    },
}
