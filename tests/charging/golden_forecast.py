#!/usr/bin/env python3
"""Reference figures for the golden drive-simulation and forecast test.

Written apart from the C++ code, from the model description alone: it lays out
the same small generated route as golden_route() in soc_forecast_test.cpp,
simulates every segment (single-precision steps emulated by rounding every
operation to binary32, which is exact for + - * / of binary32 operands), runs
both phases of the charging planner in double precision and writes the
expected values as a C++ include file:

    python3 tests/charging/golden_forecast.py > tests/charging/golden_forecast_expected.inc

The route: a chain of 40 nodes. Chain edge i (node i to i + 1) has
  length        (5000 + i * 7919 % 60000) decimetres
  road class    CLASSES[i % 7]  (14 = none)
  posted limit  POSTED[i % 8]   (0 = none)
  elevation     only when i % 3 != 0: from 300 + (i * 37 % 60) m to 300 + ((i + 1) * 37 % 60) m
Node i also has i % 4 spur edges to dead-end nodes, listed after its chain
edge, and when i % 11 == 5 a parallel 100 m motorway edge to i + 1 listed last
(never simulated: the first matching edge counts). A node's out-degree is
therefore (1 if it has a chain edge) + i % 4 + (1 if it has a parallel edge).
"""

import struct

CLASSES = [0, 2, 4, 6, 8, 11, 14]
POSTED = [0, 50, 80, 100, 130, 30, 0, 70]
CHAIN_NODES = 40

CLASS_NAMES = ["motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link", "secondary",
               "secondary_link", "tertiary", "tertiary_link", "unclassified", "residential", "service",
               "living_street"]
SPEEDS = {"motorway": 120, "motorway_link": 80, "trunk": 100, "trunk_link": 60, "primary": 80, "primary_link": 50,
          "secondary": 70, "secondary_link": 40, "tertiary": 60, "tertiary_link": 30, "unclassified": 40,
          "residential": 30, "service": 20, "living_street": 10}

# Vehicle: the default configuration with a per-request speed cap and learned factors.
SPEED_CAP = 110.0
ENERGY_SCALE = 1.1
UPHILL = 1.2
DOWNHILL = 0.8
MASS, BASE, REGEN, MOTOR, AERO = 2000.0, 180.0, 0.65, 0.9, 0.6
DRIVE_FACTOR, DELAY_S, MIN_OUT_DEGREE = 0.88, 3.0, 3

# Battery and stations.
CAPACITY_KWH, INITIAL, RESERVE, TARGET = 12.0, 90.0, 15.0, 80.0
# (chain node, charger id, power kW, distance from route m)
CANDIDATES = [(5, 105, 50.0, 300.0), (8, 108, 150.0, 900.0), (9, 109, 150.0, 200.0), (13, 113, 22.0, 50.0),
              (20, 120, 11.0, 10.0), (24, 124, 300.0, 400.0), (25, 125, 50.0, 100.0), (31, 131, 50.0, 100.0),
              (33, 133, 75.0, 600.0)]
USER = [(17, 917, 7.0)]  # (chain node, charger id, power kW)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32min(a, b):
    return b if b < a else a


def chain_edge(i):
    cls = CLASSES[i % 7]
    return {
        "length_m": f32((5000 + i * 7919 % 60000) / f32(10.0)),
        "class": CLASS_NAMES[cls] if cls < 14 else None,
        "posted": POSTED[i % 8],
        "has_elev": i % 3 != 0,
        "from_m": f32((3000 + (i * 37 % 60) * 10) / f32(10.0)),
        "to_m": f32((3000 + ((i + 1) * 37 % 60) * 10) / f32(10.0)),
    }


def out_degree(v):
    return (1 if v < CHAIN_NODES - 1 else 0) + v % 4 + (1 if v % 11 == 5 and v < CHAIN_NODES - 1 else 0)


def class_speed(e):
    return float(SPEEDS.get(e["class"] or "unclassified", 30.0))


def energy_wh(e):
    climb = 0.0
    if e["has_elev"]:
        dh = f32(e["to_m"] - e["from_m"])
        p = f32(dh * f32(f32(MASS) * f32(9.81)))
        if dh > 0:
            climb = f32(p / f32(f32(MOTOR) * f32(3600.0)))
            climb = f32(climb * f32(UPHILL))
        else:
            climb = f32(f32(p * f32(REGEN)) / f32(3600.0))
            climb = f32(climb * f32(DOWNHILL))
    s = class_speed(e)
    if e["posted"]:
        s = f32min(float(e["posted"]), s)
    s = f32min(s, f32(SPEED_CAP))
    v = f32(s / f32(3.6))
    drag = f32(f32(e["length_m"] * f32(v * f32(f32(AERO) * v))) / f32(3600.0))
    base = f32(f32(e["length_m"] / f32(1000.0)) * f32(BASE))
    total = f32(f32(base + climb) + drag)
    floor = f32(0.1)
    return max(f32(max(total, floor) * f32(ENERGY_SCALE)), floor)


def time_s(e, target_degree):
    s = class_speed(e)
    if e["posted"]:
        s = max(float(e["posted"]), s)
    band = 1.0 if s >= 100 else 0.95 if s >= 80 else 0.9 if s >= 60 else 0.78 if s >= 50 else 0.72 if s >= 30 else 0.6
    drive = f32(f32(f32(DRIVE_FACTOR) * s) * f32(band))
    drive = f32min(drive, f32(SPEED_CAP))
    t = f32(e["length_m"] / f32(drive / f32(3.6)))
    if target_degree >= MIN_OUT_DEGREE:
        mult = 0.5 if s >= 80 else 1.0 if s >= 50 else 1.8
        t += f32(f32(DELAY_S) * f32(mult))
    return t


def sim_edges():
    out = []
    for i in range(CHAIN_NODES - 1):
        e = chain_edge(i)
        out.append((float(e["length_m"]), time_s(e, out_degree(i + 1)), energy_wh(e)))
    return out


def forecast(edges, candidates, user):
    cap = CAPACITY_KWH * 1000.0
    reserve, target, initial = cap * RESERVE / 100.0, cap * TARGET / 100.0, cap * INITIAL / 100.0
    soc = lambda e: e / cap * 100.0
    n = len(edges)
    starts = []
    acc = 0.0
    for length, _, _ in edges:
        starts.append(acc)
        acc += length

    st = {"j": 0, "E": initial, "P": 0.0}
    stops, warnings = [], []

    def look(limit):
        e = st["E"]
        for i in range(st["j"], n):
            if limit is not None and starts[i] >= limit:
                return None
            e -= edges[i][2]
            if e < reserve:
                return starts[i]
        return None

    def advance(d):
        while st["j"] < n and starts[st["j"]] < d:
            st["E"] -= edges[st["j"]][2]
            st["j"] += 1

    def record(s, user_requested):
        charge_kwh = max(target - st["E"], 0.0) / 1000.0
        power = max(s["power"], 0.05)
        stops.append({"id": s["id"], "user": user_requested, "at": s["d"], "arr": soc(st["E"]), "kwh": charge_kwh,
                      "power": power, "time": charge_kwh / power * 3600.0 + 120.0 + 240.0})
        st["E"] = target
        st["P"] = s["d"]

    def choose(L):
        P = st["P"]
        lo = max(L - 5000.0, P)
        window = [s for s in candidates if P < s["d"] <= L and s["d"] >= lo]
        if window:
            best = window[0]
            for s in window[1:]:
                if (s["power"], -s["off"]) >= (best["power"], -best["off"]):
                    best = s
            return best
        ahead = [s for s in candidates if P < s["d"] <= L]
        if ahead:
            best = ahead[0]
            for s in ahead[1:]:
                if s["d"] >= best["d"]:
                    best = s
            return best
        return None

    def auto(L):
        s = choose(L)
        if s is None:
            warnings.append("No compatible charger between %s km and %s km; cannot plan charge stop"
                            % (round(st["P"] / 1000.0), round(L / 1000.0)))
            return False
        advance(s["d"])
        record(s, False)
        return True

    def phase1():
        for f in user:
            while st["j"] < n:
                L = look(f["d"])
                if L is None:
                    advance(f["d"])
                    break
                if not auto(L):
                    return
            record(f, True)
        while st["j"] < n:
            L = look(None)
            if L is None or not auto(L):
                return

    phase1()

    def position(stop):
        for s in candidates + user:
            if s["id"] == stop["id"]:
                return s["d"]
        return None

    E, D, T, W = initial, 0.0, 0.0, 0.0
    legs, profile = [], [(0.0, INITIAL)]
    leg = {"d0": 0.0, "t0": 0.0, "w": 0.0, "dep": INITIAL}
    k = 0
    for length, t, w in edges:
        while k < len(stops):
            pos = position(stops[k])
            if pos is None or D < pos:
                break
            profile.append((D, soc(E)))
            legs.append((D - leg["d0"], T - leg["t0"], leg["w"], leg["dep"], soc(E)))
            T += stops[k]["time"]
            E = cap * TARGET / 100.0
            profile.append((D, TARGET))
            leg = {"d0": D, "t0": T, "w": 0.0, "dep": TARGET}
            k += 1
        D += length
        T += t
        E -= w
        leg["w"] += w
        W += w
        profile.append((D, soc(E)))
    legs.append((D - leg["d0"], T - leg["t0"], leg["w"], leg["dep"], soc(E)))
    arrival = soc(E)
    if arrival < RESERVE:
        warnings.append("Arrival SOC %.1f%% is below threshold %.1f%%" % (arrival, RESERVE))
    return stops, legs, profile, warnings, arrival, W, T, D, k


def main():
    edges = sim_edges()
    starts = [0.0]
    for length, _, _ in edges:
        starts.append(starts[-1] + length)
    candidates = [{"id": cid, "d": starts[node], "power": kw, "off": off} for node, cid, kw, off in CANDIDATES]
    user = [{"id": cid, "d": starts[node], "power": kw, "off": 0.0} for node, cid, kw in USER]
    stops, legs, profile, warnings, arrival, W, T, D, applied = forecast(edges, candidates, user)

    r = repr
    print("// Generated by golden_forecast.py; do not edit by hand.")
    print("// clang-format off")
    print("const GoldenSim kGoldenSim[] = {")
    for length, t, w in edges:
        print("    {%s, %s, %s}," % (r(length), r(t), r(w)))
    print("};")
    print("const GoldenStop kGoldenStops[] = {")
    for s in stops:
        print("    {%d, %s, %s, %s, %s, %s, %s}," % (s["id"], "true" if s["user"] else "false", r(s["at"]), r(s["arr"]),
                                                  r(s["kwh"]), r(s["power"]), r(s["time"])))
    print("};")
    print("const GoldenLeg kGoldenLegs[] = {")
    for leg in legs:
        print("    {%s, %s, %s, %s, %s}," % tuple(r(x) for x in leg))
    print("};")
    print("const std::vector<std::string> kGoldenWarnings = {%s};" % ", ".join('"%s"' % w for w in warnings))
    print("constexpr double kGoldenArrivalSoc = %s;" % r(arrival))
    print("constexpr double kGoldenTotalEnergyWh = %s;" % r(W))
    print("constexpr double kGoldenTotalTimeS = %s;" % r(T))
    print("constexpr double kGoldenTotalDistanceM = %s;" % r(D))
    print("constexpr std::size_t kGoldenProfilePoints = %d;" % len(profile))
    print("// clang-format on")


if __name__ == "__main__":
    main()
