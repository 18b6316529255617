"""A real mDNS peer for the discovery tests (python3-zeroconf).

browse <type> <seconds>: prints "FOUND <instance> <txt>..." per instance seen.
publish <type> <instance> <port> <txt>...: publishes until killed.
Both work on the interface of the address in MDNS_PEER_IP (127.0.0.1 when unset).
"""
import os
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


IP = os.environ.get("MDNS_PEER_IP", "127.0.0.1")


def browse(stype, seconds):
    zc = Zeroconf(interfaces=[IP], ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc_, type_, name):
            names.add(name)

        def update_service(self, zc_, type_, name):
            names.add(name)

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, stype, Listener())
    time.sleep(seconds)
    for name in sorted(names):
        info = zc.get_service_info(stype, name, timeout=2000)
        txt = []
        if info is not None:
            for k, v in info.properties.items():
                txt.append(k.decode() + "=" + (v.decode() if v is not None else ""))
            txt += ["@" + a for a in info.parsed_addresses()]
        print("FOUND", name, " ".join(txt), flush=True)
    zc.close()


def publish(stype, instance, port, txt):
    zc = Zeroconf(interfaces=[IP], ip_version=IPVersion.V4Only)
    props = {}
    for t in txt:
        k, _, v = t.partition("=")
        props[k] = v
    info = ServiceInfo(stype, instance + "." + stype, addresses=[socket.inet_aton(IP)],
                       port=int(port), properties=props, server="peer-host.local.")
    zc.register_service(info)
    print("PUBLISHED", flush=True)
    try:
        while True:
            time.sleep(1)
    finally:
        zc.unregister_service(info)
        zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(sys.argv[2], float(sys.argv[3]))
    else:
        publish(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
