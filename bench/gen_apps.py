#!/usr/bin/env python3
"""Writes a list answer of N apps, each with a realistic ~1 KB Kubernetes manifest.

usage: gen_apps.py N FORM OUT   (FORM: v1, v2, array or state)
  v1, v2: one {"data":{...}} value per line, as the platform streams a list (fields of that
          API version);
  array:  one JSON array of the app records (the other form of an API version 2 answer);
  state:  an emulator store ({"apps":[{"region":"EU","app":{...}}],...}) for its --state option.
All apps belong to organization "acme" in region EU, so `app list -o acme -r EU` lists them all.
"""
import json
import sys

MANIFEST = """apiVersion: apps/v1
kind: Deployment
metadata:
  name: {name}
  labels:
    app: {name}
spec:
  replicas: 2
  selector:
    matchLabels:
      app: {name}
  template:
    metadata:
      labels:
        app: {name}
    spec:
      containers:
        - name: {name}
          image: registry.example.com/{org}/{name}:{version}
          ports:
            - containerPort: 8080
              protocol: TCP
          resources:
            limits:
              cpu: 500m
              memory: 256Mi
            requests:
              cpu: 250m
              memory: 128Mi
---
apiVersion: v1
kind: Service
metadata:
  name: {name}-svc
spec:
  type: LoadBalancer
  selector:
    app: {name}
  ports:
    - port: 80
      targetPort: 8080
"""


def app(i, v2):
    org = "acme"
    name = "service-%06d" % i
    version = "1.%d.%d" % (i % 7, i % 13)
    rec = {
        "key": {"organization": org, "name": name, "version": version},
        "deployment": "kubernetes",
        "image_type": "ImageTypeDocker",
        "image_path": "registry.example.com/%s/%s:%s" % (org, name, version),
    }
    if v2:
        rec["access_ports"] = "tcp:8080"
    rec["defaultFlavor"] = {"name": "EU.small"}
    rec["deployment_manifest"] = MANIFEST.format(name=name, org=org, version=version)
    rec["required_outbound_connections"] = [
        {"port_range_max": 443, "port_range_min": 443, "protocol": "tcp", "remote_cidr": "0.0.0.0/0"}]
    if v2:
        rec["global_id"] = "gid-%08x" % (i * 2654435761 % (1 << 32))
        rec["created_at"] = "2026-11-02T10:%02d:%02dZ" % (i // 60 % 60, i % 60)
        rec["updated_at"] = "2026-12-01T08:%02d:%02dZ" % (i // 60 % 60, i % 60)
    return rec


def main():
    n, form, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    v2 = form != "v1"
    with open(out, "w") as f:
        if form == "state":
            f.write('{"apps":[')
            for i in range(n):
                if i:
                    f.write(",")
                f.write(json.dumps({"region": "EU", "app": app(i, True)}, separators=(",", ":")))
            f.write('],"instances":[],"next_id":%d}' % n)
        elif form == "array":
            f.write("[")
            for i in range(n):
                if i:
                    f.write(",")
                f.write(json.dumps(app(i, True), separators=(",", ":")))
            f.write("]")
        else:
            for i in range(n):
                f.write(json.dumps({"data": app(i, v2)}, separators=(",", ":")))
                f.write("\n")


if __name__ == "__main__":
    main()
