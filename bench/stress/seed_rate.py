#!/usr/bin/python3
"""Seeds per CPU-second of a stress sweep: serial-lab stress runs SEEDS seeds of 1 s of machine
time on CPUS processors, and the CPU time (user and system) it took gives the rate.

    seed_rate.py SERIAL_LAB CPUS [SEEDS]   -> {"cpus": .., "seeds": .., "cpu_seconds": .., "seeds_per_cpu_second": ..}
"""
import json
import resource
import subprocess
import sys

lab, cpus = sys.argv[1], int(sys.argv[2])
seeds = int(sys.argv[3]) if len(sys.argv) > 3 else 200
before = resource.getrusage(resource.RUSAGE_CHILDREN)
run = subprocess.run([lab, "stress", "--cpus", str(cpus), "--seed", "1", "--seeds", str(seeds), "--for", "1s",
                      "--json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
if run.returncode != 0:
    sys.exit(f"seed_rate: the sweep failed (status {run.returncode})")
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(json.dumps({"cpus": cpus, "seeds": seeds, "cpu_seconds": round(cpu, 3),
                  "seeds_per_cpu_second": round(seeds / cpu, 1)}))
