#!/usr/bin/env python3
"""A small orven-router client: plans a trip with PlanRouteV2, starts
navigation on the planned route, reads a few progress updates and stops.

The message and stub modules are generated from proto/ (see docs/api.md):

    protoc -I proto --python_out=examples/python/gen --grpc_python_out=examples/python/gen \
        --plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin \
        proto/orven_router.proto proto/navigation.proto
    PYTHONPATH=examples/python/gen /usr/bin/python3 examples/python/orven_client.py \
        --server 127.0.0.1:50052 --from 47.2692,11.4041 --to 46.4983,11.3548 --soc 80

Exits 0 when the trip was planned and navigation ran and stopped as asked,
1 when the server refused or failed, 2 on bad arguments.
"""

import argparse
import sys
import time

import grpc

import orven_router_pb2 as pb
import orven_router_pb2_grpc as pb_grpc


def lat_lon(text):
    try:
        lat, lon = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LAT,LON, got {text!r}")
    if not (-90 <= lat <= 90 and -180 <= lon <= 180):
        raise argparse.ArgumentTypeError(f"{text!r} is not a position")
    return lat, lon


def plan_trip(stub, start, destination, label, soc_percent, timeout_s):
    request = pb.PlanRouteRequest(
        current_position=pb.OrvenCurrentPosition(
            latitude=start[0],
            longitude=start[1],
            # PlanRouteV2 does not test the fix's age, but a real client
            # sends the time of its GPS fix.
            fix_time_unix_ms=int(time.time() * 1000),
        ),
        destination=pb.PlanRouteWaypoint(latitude=destination[0], longitude=destination[1], label=label),
        # 0 would mean "the car's state of charge from its telemetry".
        initial_soc_percent=soc_percent,
    )
    return stub.PlanRouteV2(request, timeout=timeout_s)


def describe_trip(route):
    print(
        f"trip: {route.total_distance_m / 1000:.1f} km, {route.total_time_s / 60:.0f} min, "
        f"{route.total_energy_wh / 1000:.1f} kWh, arrival {route.arrival_soc_percent:.0f} %, "
        f"{len(route.legs)} leg(s), {len(route.charge_stops)} charging stop(s), "
        f"{len(route.route_polyline)} points, {len(route.maneuvers)} maneuvers"
    )
    for stop in route.charge_stops:
        print(
            f"  charge at {stop.station_label or stop.station_id}: {stop.arrival_soc_percent:.0f} % -> "
            f"{stop.departure_soc_percent:.0f} %, {stop.charge_time_s / 60:.0f} min"
        )
    for warning in route.warnings:
        print(f"  warning: {warning}")


def navigate(stub, route, updates, timeout_s):
    """Starts navigation on `route`, prints `updates` updates, then stops the
    session and reads the stream to its end. Returns the updates read."""
    stream = stub.StartNavigation(pb.StartNavigationRequest(initial_route=route), timeout=timeout_s)
    received = []
    for update in stream:
        received.append(update)
        print(
            f"  {pb.NavigationUpdateKind.Name(update.update_kind):<31} "
            f"{update.remaining_distance_m / 1000:8.2f} km {update.remaining_time_s / 60:6.1f} min  "
            f"SoC {update.current_soc_percent:5.1f} % -> {update.predicted_arrival_soc_percent:5.1f} %  "
            f"{update.message}"
        )
        if len(received) == updates:
            # Ends the server's session; the stream then ends with status OK.
            stub.StopNavigation(pb.StopNavigationRequest(), timeout=timeout_s)
    # Leaving the loop without an exception: the server ended the stream with OK.
    return received


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default="127.0.0.1:50052", help="host:port of the router")
    parser.add_argument("--from", dest="start", type=lat_lon, required=True, help="start as LAT,LON")
    parser.add_argument("--to", type=lat_lon, required=True, help="destination as LAT,LON")
    parser.add_argument("--to-label", default="destination", help="name of the destination")
    parser.add_argument("--soc", type=float, default=80.0, help="state of charge at the start, %% (default 80)")
    parser.add_argument("--updates", type=int, default=3, help="navigation updates to read before stopping")
    parser.add_argument("--wait-s", type=float, default=10.0, help="seconds to wait for the server to accept")
    args = parser.parse_args()
    if args.updates < 1:
        parser.error("--updates must be at least 1")

    with grpc.insecure_channel(args.server) as channel:
        try:
            grpc.channel_ready_future(channel).result(timeout=args.wait_s)
        except grpc.FutureTimeoutError:
            print(f"no server answers on {args.server}", file=sys.stderr)
            return 1
        stub = pb_grpc.OrvenEvRoutingServiceStub(channel)
        try:
            route = plan_trip(stub, args.start, args.to, args.to_label, args.soc, timeout_s=60)
            if not route.success:
                print(f"PlanRouteV2 refused: {route.message}", file=sys.stderr)
                return 1
            describe_trip(route)
            received = navigate(stub, route, args.updates, timeout_s=60)
        except grpc.RpcError as error:
            print(f"{error.code().name}: {error.details()}", file=sys.stderr)
            return 1

    if len(received) < args.updates:
        print(f"the stream ended after {len(received)} of {args.updates} updates", file=sys.stderr)
        return 1
    first = received[0]
    # The first update comes from the route alone, before any telemetry.
    if abs(first.remaining_distance_m - route.total_distance_m) > max(1.0, 0.01 * route.total_distance_m):
        print(
            f"the first update says {first.remaining_distance_m:.0f} m to go on a "
            f"{route.total_distance_m:.0f} m route",
            file=sys.stderr,
        )
        return 1
    print(f"navigation stopped after {len(received)} updates")
    return 0


if __name__ == "__main__":
    sys.exit(main())
