// The .NET binding against lgsim from a .NET Framework 4.6.2 program (MonoTests.csproj), which
// takes the binding's netstandard2.0 build and runs here under Mono: the closest thing on Linux
// to a .NET Framework host on Windows, with Mono's own marshalling and the netstandard2.0 build's
// package dependencies (System.Memory, Microsoft.Bcl.AsyncInterfaces). The xunit tests (Tests/)
// run the net8.0 build on the .NET runtime. A runner of its own, no test framework.
//
// Usage: mono LgdriverMonoTests.exe PORT CONTROL [PORT2 CONTROL2]
//   PORT     the port lgsim serves
//   CONTROL  lgsim's control FIFO, where a fault for the next exchange is written
//   PORT2, CONTROL2  a second lgsim, a second device (without them the two-device case is skipped)
// lgsim runs with the identities of tests/capi/run_with_lgsim.sh. LG_EXPECTED_VERSION, when set,
// is the version the library must report; LG_SIM_LOG, when set, names the first lgsim's exchange
// log.
using System;
using System.Collections.Generic;
using System.Diagnostics.Metrics;
using System.IO;
using System.Runtime.InteropServices;
using System.Threading;
using Lgdriver;

internal static class Tests
{
    private static readonly byte[] Identifier = { 0x4C, 0x47, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01 };
    private static readonly byte[] SamId = { 0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x01 };
    private static readonly byte[] Identifier2 = { 0x4C, 0x47, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x02 };
    private static readonly byte[] Atr = Hex("3B084C4753494D303031");
    private static readonly byte[] Atr2 = Hex("3B084C4753494D303032");
    private static readonly byte[] Stamp = { 0x20, 0x26, 0x12, 0x13, 0x10, 0x11, 0x12 };
    private static readonly byte[] Select = Hex("00A4040007F04C4753494D01");

    private static string port;
    private static string control;
    private static string port2;
    private static readonly TraceLog Log = new TraceLog();

    private static int Main(string[] args)
    {
        if (args.Length != 2 && args.Length != 4)
        {
            Console.Error.WriteLine("usage: LgdriverTests PORT CONTROL [PORT2 CONTROL2]");
            return 2;
        }
        port = args[0];
        control = args[1];
        if (args.Length == 4) port2 = args[2];
        var tests = new List<KeyValuePair<string, Action>>
        {
            Case("every operation returns what the device answered", EveryOperation),
            Case("a card's refusal is returned, the device's is thrown", Refusals),
            Case("keep-open across commands", KeepOpen),
            Case("result texts, version", Texts),
            Case("a refusing device: DeviceRefusedException, the generation's text", DeviceRefused),
            Case("no usable answer: NoAnswerException", NoAnswer),
            Case("how far the request got, and the port, in every failure", DeliveryAndPort),
            Case("bad arguments: ArgumentException before any exchange", BadArguments),
            Case("the trace: handler, replacement, UTF-8, back to none", TraceLines),
            Case("the trace file: time, thread and port on each line; bad paths", TraceFile),
            Case("the trace handler: its exceptions are told once, device calls stay inside",
                 TraceHandlerMisuse),
            Case("the trace handler disposes a device mid-exchange", TraceHandlerDisposes),
            Case("threads: one device shared, one device each", Threads),
            Case("two devices on two ports, alternating and from four threads", TwoDevices),
            Case("Dispose", Dispose),
            Case("async calls, cancellation and DisposeAsync on the netstandard2.0 build", Async),
        };
        int failed = 0;
        // Before anything of the trace is set, as a host starts.
        tests.Insert(0, Case("nothing on standard output unless the host asks for the trace",
                             NothingOnStandardOutput));
        tests.Add(Case("failure kinds in words, the counters per port, the Meter",
                       FailuresStatisticsMeter));
        bool first = true;
        foreach (var test in tests)
        {
            if (!first) Library.Trace = Log.Add;
            first = false;
            Log.Clear();
            // Standard output reaches the log only at the end: a hang shows where it is here.
            Console.Error.WriteLine("running: " + test.Key);
            try
            {
                test.Value();
                Console.WriteLine("ok    " + test.Key);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL  " + test.Key);
                Console.WriteLine(e);
            }
        }
        Library.Trace = null;
        Console.WriteLine(failed == 0
                              ? "LgdriverTests: all passed"
                              : string.Format("LgdriverTests: {0} of {1} failed", failed,
                                              tests.Count));
        return failed == 0 ? 0 : 1;
    }

    private static KeyValuePair<string, Action> Case(string name, Action test)
    {
        return new KeyValuePair<string, Action>(name, test);
    }

    // --- the tests -------------------------------------------------------------------------------

    // The native library's standard output (descriptor 1, which Console.Out does not see) stays
    // empty through exchanges and failures, since no handler, logger or file was asked for.
    private static void NothingOnStandardOutput()
    {
        string path = Path.GetTempFileName();
        int saved = dup(1);
        string written;
        try
        {
            using (var file = new FileStream(path, FileMode.Truncate, FileAccess.Write))
            {
                fflush(IntPtr.Zero);
                dup2((int)file.SafeFileHandle.DangerousGetHandle(), 1);
                try
                {
                    using (var device = new Device(port))
                    {
                        Identify(device);
                        Fault("nak");
                        Throws<NoAnswerException>(() => device.Identify());
                        Identify(device);
                    }
                }
                finally
                {
                    fflush(IntPtr.Zero);
                    dup2(saved, 1);
                }
            }
            written = File.ReadAllText(path);
        }
        finally
        {
            close(saved);
            File.Delete(path);
        }
        Equal("", written);
    }

    // The kind of a failure and its English words, the counters of the port, and the Meter's
    // instruments, on the netstandard2.0 build with its System.Diagnostics.DiagnosticSource.
    private static void FailuresStatisticsMeter()
    {
        var measured = new List<string>();
        using (var listener = new MeterListener())
        {
            listener.InstrumentPublished = (instrument, l) =>
            {
                if (instrument.Meter.Name == Library.MeterName) l.EnableMeasurementEvents(instrument);
            };
            listener.SetMeasurementEventCallback<long>((i, v, tags, s) =>
            {
                lock (measured) measured.Add(i.Name + " " + v);
            });
            listener.SetMeasurementEventCallback<double>((i, v, tags, s) =>
            {
                lock (measured) measured.Add(i.Name);
            });
            listener.Start();
            using (var device = new Device(port))
            {
                device.InitWorkingKey();
                PortStatistics before = device.Statistics;
                Fault("bad_crc");
                var broken = Throws<NoAnswerException>(() => device.Identify());
                Equal(Failure.CheckValue, broken.Failure);
                Equal(Library.FailureText(Failure.CheckValue), broken.FailureText);
                True(broken.Message.EndsWith(
                         " [the device accepted the request (ACK), then its answer failed its " +
                         "check value; Delivery.Accepted]"), broken.Message);
                Identify(device);  // a key fetch first, after the broken exchange
                Fault("firmware");
                var refused = Throws<DeviceRefusedException>(() => device.Identify());
                Equal(Failure.Firmware, refused.Failure);
                PortStatistics after = device.Statistics;
                Equal(1L, after.Requests[Delivery.Accepted] - before.Requests[Delivery.Accepted]);
                Equal(3L, after.Requests[Delivery.Answered] - before.Requests[Delivery.Answered]);
                Equal(1L, after.KeyFetches - before.KeyFetches);  // after the broken exchange
                bool listed = false;
                foreach (PortStatistics s in Library.Statistics) listed |= s.Port == after.Port;
                True(listed, "the port in every port's list");
                listener.RecordObservableInstruments();
                True(measured.Contains("lgdriver.key_fetches " + after.KeyFetches),
                     string.Join(", ", measured));
                True(measured.Contains("lgdriver.operation.duration"), string.Join(", ", measured));
            }
        }
    }

    private static void EveryOperation()
    {
        using (var device = new Device(port))
        {
            Equal(port, device.Port);
            Equal(2, device.Generation);
            Identity id = device.Identify();
            BytesEqual(Identifier, id.Identifier);
            BytesEqual(SamId, id.SamId);
            Equal("1.2R3", id.Firmware);
            BytesEqual(new byte[] { 12, 3 }, id.FirmwareBytes);
            Equal(0x0102, id.Loader);
            Equal(3, id.State);
            Equal(2, id.Generation);

            BytesEqual(Stamp, device.GetTimestamp());
            byte[] kcv = device.InitWorkingKey();
            Equal(3, kcv.Length);
            Identify(device);  // the fresh key is in step with the device

            BytesEqual(Atr, device.PowerOn());
            BytesEqual(Atr, device.WarmReset());
            BytesEqual(Atr, device.ColdReset(0xA1B2));

            ApduResponse selected = device.Apdu(Select);
            Equal((ushort)0x9000, selected.Sw);
            Equal(0, selected.Data.Length);
            Equal("SW 9000", selected.ToString());
            byte[] challenge;
            ushort sw;
            // mcs does not take var (challenge, sw) = ...
            device.Apdu(Hex("0084000008")).Deconstruct(out challenge, out sw);
            Equal((ushort)0x9000, sw);
            Equal(8, challenge.Length);

            // The longest APDU a frame carries, echoed: the longest answer too, but for one byte.
            var longest = new byte[285];
            longest[0] = 0x80;
            longest[1] = 0xEE;
            longest[5] = 0x01;  // extended length: 0x0116 = 278 data bytes
            longest[6] = 0x16;
            for (int i = 7; i < longest.Length; ++i) longest[i] = (byte)i;
            ApduResponse echo = device.Apdu(longest);
            Equal((ushort)0x9000, echo.Sw);
            BytesEqual(Slice(longest, 7, 278), echo.Data);

            device.PowerOff();
        }
    }

    private static void Refusals()
    {
        using (var device = new Device(port))
        {
            device.PowerOn();
            ApduResponse unknownIns = device.Apdu(Hex("0012000000"));
            Equal((ushort)0x6D00, unknownIns.Sw);
            Equal(0, unknownIns.Data.Length);
            Equal((ushort)0x6A82, device.Apdu(Hex("00A4040003A00000")).Sw);
            device.PowerOff();
            var refused = Throws<DeviceRefusedException>(() => device.Apdu(Select));
            Equal((ushort)0x9FF8, refused.Code);
            Equal("SmartCard no energizada", refused.Text);
        }
    }

    private static void KeepOpen()
    {
        using (var device = new Device(port))
        {
            Identify(device);
            int closed = OpenFiles();
            False(device.KeepOpen);
            device.PowerOn();
            Equal(closed, OpenFiles());
            device.KeepOpen = true;
            True(device.KeepOpen);
            device.PowerOn();
            for (int i = 0; i < 5; ++i) Equal((ushort)0x9000, device.Apdu(Select).Sw);
            Equal(closed + 1, OpenFiles());  // the port, held
            Identify(device);  // every command keeps it
            Equal(closed + 1, OpenFiles());
            device.Apdu(Select);
            Equal(closed + 1, OpenFiles());
            device.KeepOpen = false;
            Equal(closed, OpenFiles());
            device.Apdu(Select);
            Equal(closed, OpenFiles());
            device.PowerOff();
        }
    }

    // The process's open files: the trace shows no difference between opening the port and
    // finding it open.
    private static int OpenFiles()
    {
        return Directory.GetFileSystemEntries("/proc/self/fd").Length;
    }

    private static void Texts()
    {
        Equal("Comando finalizado exitosamente", Library.ResultText(0x9000, 1));
        Equal("Inicializaci\u00f3n requerida", Library.ResultText(0x9004));
        Equal("C\u00f3digo desconocido", Library.ResultText(0xFD00, 1));
        Equal("N/A", Library.ResultText(0xFD00, 2));
        Equal("Personalizaci\u00f3n requerida", Library.ResultText(0x9003, 1));
        Equal("Identificacion requerida", Library.ResultText(0x9003, 2));
        string expected = Environment.GetEnvironmentVariable("LG_EXPECTED_VERSION");
        if (!string.IsNullOrEmpty(expected)) Equal(expected, Library.Version);
        True(System.Text.RegularExpressions.Regex.IsMatch(Library.Version, @"^\d+\.\d+\.\d+$"),
             "version " + Library.Version);
    }

    private static void DeviceRefused()
    {
        using (var device = new Device(port))
        {
            Identify(device);
            Fault("result=0x9004");
            var refused = Throws<DeviceRefusedException>(() => device.Identify());
            Equal((ushort)0x9004, refused.Code);
            Equal("Inicializaci\u00f3n requerida", refused.Text);
            True(refused.Message.Contains("0x9004 Inicializaci\u00f3n requerida"), refused.Message);
            Identify(device);  // still in step

            Fault("firmware");
            refused = Throws<DeviceRefusedException>(() => device.GetTimestamp());
            Equal((ushort)0x9009, refused.Code);
            Equal("LG Actualizando Firmware", refused.Text);
            True(refused.Detail.Contains("ACTUALIZAR EL FIRMWARE"), refused.Detail);

            Fault("result=0x9003");
            refused = Throws<DeviceRefusedException>(() => device.PowerOn());
            Equal("Identificacion requerida", refused.Text);
        }
        // The text comes from the table of the device's own generation.
        using (var first = new Device(port, 1))
        {
            Fault("result=0x9003");
            var refused = Throws<DeviceRefusedException>(() => first.Identify());
            Equal((ushort)0x9003, refused.Code);
            Equal("Personalizaci\u00f3n requerida", refused.Text);
        }
    }

    private static void NoAnswer()
    {
        using (var device = new Device(port))
        {
            Identify(device);
            Fault("silent");
            var silent = Throws<NoAnswerException>(() => device.Identify());
            Equal("Error - No se recibio la aceptacion del LG", silent.Reason);
            Equal((ushort)5, silent.ResultCode);
            LgException asBase = silent;  // one catch for every failure of the device
            NotNull(asBase);
            Identify(device);  // a fresh key is fetched by itself

            Fault("bad_crc");
            var broken = Throws<NoAnswerException>(() => device.PowerOn());
            True(broken.AnswerReceived);
            True(broken.Reason.Length > 0, "a reason");
            Identify(device);
        }
        // Ports that do not open, with the system's reason: ENOENT, and ENOTTY for a file that
        // is no serial line.
        foreach (var bad in new[] { new { Port = "/nonexistent/lgsim-port", Error = 2 },
                                    new { Port = "/dev/null", Error = 25 } })
        {
            using (var nowhere = new Device(bad.Port))
            {
                var missing = Throws<NoAnswerException>(() => nowhere.Identify());
                Equal(bad.Error, missing.OsError);
                True(missing.OsErrorText.Length > 0, "the system's text");
                True(missing.Reason.StartsWith("Error open port command "), missing.Reason);
                True(missing.Message.Contains("system error " + bad.Error + ": "), missing.Message);
                False(missing.AnswerReceived);
                Equal(Delivery.NotSent, missing.Delivery);
                NamesPort(bad.Port, missing);
            }
        }
    }

    // Whether the device may have acted on the request, one case per answer of lgsim; and each
    // failure names the device's port. (A port that does not open is NoAnswer's case.)
    private static void DeliveryAndPort()
    {
        var cases = new[]
        {
            new { Fault = "nak", Delivery = Delivery.Rejected },
            new { Fault = "garbage_ack", Delivery = Delivery.Unconfirmed },
            new { Fault = "bad_crc", Delivery = Delivery.Accepted },
            new { Fault = "result=0x9004", Delivery = Delivery.Answered },
        };
        using (var device = new Device(port))
        {
            foreach (var c in cases)
            {
                Identify(device);
                device.PowerOn();
                Fault(c.Fault);
                var e = Throws<LgException>(() => device.Apdu(Select));
                var noAnswer = e as NoAnswerException;
                var refused = e as DeviceRefusedException;
                True(noAnswer != null || refused != null, c.Fault + ": " + e);
                Equal(c.Delivery, noAnswer != null ? noAnswer.Delivery : refused.Delivery);
                NamesPort(port, e);
            }

            // After a failure the library fetches a working key before the next command: when
            // that fetch fails, the command itself never left.
            Identify(device);
            Fault("garbage_ack");
            Throws<NoAnswerException>(() => device.Identify());
            Fault("garbage_ack");
            Equal(Delivery.NotSent, Throws<NoAnswerException>(() => device.Identify()).Delivery);
            Identify(device);
        }
    }

    private static void NamesPort(string expected, LgException e)
    {
        Equal(expected, e.Port);
        True(e.Message.StartsWith(expected + ": "), e.Message);
    }

    private static void BadArguments()
    {
        using (var device = new Device(port))
        {
            Log.Clear();
            Equal("port", Throws<ArgumentNullException>(() => new Device(null)).ParamName);
            Equal("port", Throws<ArgumentException>(() => new Device("")).ParamName);
            Throws<ArgumentException>(() => new Device(port + "\0x"));
            Equal("generation",
                  Throws<ArgumentOutOfRangeException>(() => new Device(port, 3)).ParamName);
            Throws<ArgumentOutOfRangeException>(() => new Device(port, 0));
            Equal("apdu", Throws<ArgumentNullException>(() => device.Apdu(null)).ParamName);
            foreach (int length in new[] { 0, 3, 286, 1000 })
            {
                var e = Throws<ArgumentException>(() => device.Apdu(new byte[length]));
                Equal("apdu", e.ParamName);
                False(e is ArgumentNullException);
            }
            Throws<ArgumentOutOfRangeException>(() => Library.ResultText(0x9000, 3));
            using (var first = new Device(port, 1))
            {
                var e = Throws<NotSupportedException>(() => first.GetTimestamp());
                True(e.Message.StartsWith(port + ": "), e.Message);
            }
            Equal(0, Log.Count(line => true));  // not one exchange
            Identify(device);
        }
    }

    private static void TraceLines()
    {
        using (var device = new Device(port))
        {
            Identify(device);  // a working key first: one exchange below
            var lines = new List<TraceLine>();
            Library.Trace = lines.Add;
            Identify(device);
            Equal(9, lines.Count);
            Equal("Abriendo " + port, lines[0].Text);
            // Standard output shows this line in colour; the handler gets the text alone.
            Equal("CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603", lines[1].Text);
            Equal("ACK LG Recibido", lines[3].Text);
            Equal("Respondiendo ACK 1", lines[8].Text);
            foreach (TraceLine line in lines)
            {
                Equal(port, line.Port);
                False(line.Text.Contains("\u001b"));
            }
            Equal(port + " ACK LG Recibido", lines[3].ToString());

            // The replaced handler hears nothing more once the setter has returned.
            var others = new List<TraceLine>();
            Library.Trace = others.Add;
            Identify(device);
            Equal(9, lines.Count);
            Equal(9, others.Count);
            Equal((Action<TraceLine>)others.Add, Library.Trace);

            Library.Trace = null;
            Null(Library.Trace);
            Identify(device);  // nowhere: no handler, no file
            Equal(9, others.Count);
        }
        // Lines are UTF-8: a port name with an accent comes back whole.
        var accented = new List<string>();
        Library.Trace = line => accented.Add(line.Port + "|" + line.Text);
        using (var nowhere = new Device("/nonexistent/puerto-\u00f1"))
        {
            var missing = Throws<NoAnswerException>(() => nowhere.Identify());
            True(accented.Contains("/nonexistent/puerto-\u00f1|Abriendo /nonexistent/puerto-\u00f1"),
                 string.Join(" ", accented));
            Equal(2, missing.OsError);
        }
    }

    private static void TraceFile()
    {
        string dir = Path.Combine(Path.GetTempPath(), "lgdriver-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(dir);
        string path = Path.Combine(dir, "trace.log");
        try
        {
            using (var device = new Device(port))
            {
                Identify(device);
                Library.Trace = null;  // a handler would take the lines instead of the file
                Library.SetTraceFile(path);
                Identify(device);
                // A file that cannot be opened leaves the trace where it was.
                var missing = Throws<IOException>(
                    () => Library.SetTraceFile(Path.Combine(dir, "missing", "trace.log")));
                True(missing.Message.EndsWith(": No such file or directory"), missing.Message);
                Identify(device);
                Library.SetTraceFile(null);
                Identify(device);  // nowhere again

                string[] lines = File.ReadAllLines(path);
                Equal(18, lines.Length);
                var head = new System.Text.RegularExpressions.Regex(
                    @"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d (\d+) (\S+) (.*)$");
                var texts = new List<string>();
                string thread = null;
                foreach (string line in lines)
                {
                    var m = head.Match(line);
                    True(m.Success, line);
                    if (thread == null) thread = m.Groups[1].Value;
                    Equal(thread, m.Groups[1].Value);
                    Equal(port, m.Groups[2].Value);
                    texts.Add(m.Groups[3].Value);
                }
                Equal("Abriendo " + port, texts[0]);
                Equal("CMD_LG_S2_OID(Sin encriptar) --> 02830000AE9603", texts[1]);
                Equal("Respondiendo ACK 1", texts[17]);
            }
            Equal("path", Throws<ArgumentException>(() => Library.SetTraceFile("")).ParamName);
            Throws<ArgumentException>(() => Library.SetTraceFile(path + "\0x"));
        }
        finally
        {
            Library.SetTraceFile(null);
            Library.Trace = Log.Add;
            Directory.Delete(dir, true);
        }
    }

    private static int Occurrences(string text, string part)
    {
        int n = 0;
        for (int at = text.IndexOf(part); at >= 0; at = text.IndexOf(part, at + part.Length)) ++n;
        return n;
    }

    private static void TraceHandlerMisuse()
    {
        using (var device = new Device(port))
        {
            Identify(device);
            // A handler that throws loses its line, not the exchange, and stays installed; its
            // first exception is told on standard error, the others are not. A new handler's
            // first exception is told again.
            TextWriter error = Console.Error;
            var told = new StringWriter();
            int calls = 0;
            try
            {
                Console.SetError(told);
                Library.Trace = line => { ++calls; throw new InvalidDataException("handler fault"); };
                Identify(device);
                Identify(device);
                Equal(18, calls);
                Equal(1, Occurrences(told.ToString(), "the trace handler threw"));
                Equal(1, Occurrences(told.ToString(), "InvalidDataException: handler fault"));
                Library.Trace = line => { throw new FormatException("second fault"); };
                Identify(device);
                Equal(2, Occurrences(told.ToString(), "the trace handler threw"));
                Equal(1, Occurrences(told.ToString(), "FormatException: second fault"));
            }
            finally
            {
                Console.SetError(error);
                Library.Trace = Log.Add;
            }

            // A device operation from inside the handler, on the tracing device or another, would
            // wait for the exchange it runs in, and so would a change of the trace: refused.
            // KeepOpen touches no device and is fine there.
            using (var other = new Device(port))
            {
                var inside = new KeyValuePair<string, Action>[]
                {
                    Case(port + ": ", () => device.Identify()),
                    Case(port + ": ", () => other.PowerOn()),
                    Case("", () => { Library.Trace = null; }),
                    Case(null, () => { other.KeepOpen = true; }),
                };
                var thrown = new Exception[inside.Length];
                bool called = false;
                Library.Trace = line =>
                {
                    if (called) return;
                    called = true;
                    for (int i = 0; i < inside.Length; ++i)
                    {
                        try { inside[i].Value(); }
                        catch (Exception e) { thrown[i] = e; }
                    }
                };
                Within(10, "device calls from inside the trace handler", () => Identify(device));
                Library.Trace = Log.Add;
                for (int i = 0; i < inside.Length; ++i)
                {
                    if (inside[i].Key == null)
                    {
                        Null(thrown[i]);
                        continue;
                    }
                    True(thrown[i] is InvalidOperationException, "call " + i + ": " + thrown[i]);
                    True(thrown[i].Message.StartsWith(inside[i].Key), thrown[i].Message);
                }
                True(other.KeepOpen);
                Identify(other);  // both go on
                Identify(device);
            }
        }
    }

    // The handler frees a device while the exchange it traces runs: the operation completes, the
    // device is disposed, and the library goes on. A hang fails the run instead of blocking it.
    private static void TraceHandlerDisposes()
    {
        foreach (bool itself in new[] { false, true })
        {
            string which = itself ? "the tracing device" : "another device";
            var tracing = new Device(port);
            var other = new Device(port);
            Identify(tracing);
            Identify(other);  // a handle the library has used, with an outcome of its own
            Device victim = itself ? tracing : other;
            bool disposed = false;
            Library.Trace = line =>
            {
                if (disposed || line.Text != "ACK LG Recibido") return;
                disposed = true;
                victim.Dispose();
            };
            Identity got = null;
            Within(10, "a trace handler disposing " + which, () => got = tracing.Identify());
            Library.Trace = Log.Add;
            True(disposed, which + " disposed");
            BytesEqual(Identifier, got.Identifier);
            Throws<ObjectDisposedException>(() => victim.Identify());
            using (var after = new Device(port)) Identify(after);
            tracing.Dispose();
            other.Dispose();
        }
    }

    private static void Threads()
    {
        using (var shared = new Device(port))
        {
            shared.PowerOn();
            Echoes(4, 25, (thread, i) => shared);
        }
        var own = new List<Device>();
        try
        {
            for (int i = 0; i < 4; ++i) own.Add(new Device(port));
            Echoes(4, 25, (thread, i) => own[thread]);
        }
        finally
        {
            foreach (Device d in own) d.Dispose();
        }
    }

    // Each device has its own working key: a device's exchanges must not move the other's on.
    private static void TwoDevices()
    {
        if (port2 == null)
        {
            Console.WriteLine("skip  two devices: no second lgsim (run_with_lgsim.sh starts one " +
                              "with LG_SIM_SECOND=1)");
            return;
        }
        using (var first = new Device(port))
        using (var second = new Device(port2))
        {
            var devices = new[] { first, second };
            Identify(first);
            BytesEqual(Identifier2, second.Identify().Identifier);
            BytesEqual(Atr, first.PowerOn());
            BytesEqual(Atr2, second.PowerOn());
            Echoes(1, 500, (thread, i) => devices[i % 2]);
            // The exchanges of both devices from four threads, the two devices' at the same time:
            // the lines of their threads interleave, and each exchange's lines, from its
            // "Abriendo PORT" on, carry the port of its own device.
            var traced = new List<KeyValuePair<int, TraceLine>>();
            Library.Trace = line =>
            {
                lock (traced)
                    traced.Add(new KeyValuePair<int, TraceLine>(
                        Thread.CurrentThread.ManagedThreadId, line));
            };
            Echoes(4, 125, (thread, i) => devices[thread % 2]);
            Library.Trace = Log.Add;
            var opened = new Dictionary<int, string>();
            int opens = 0;
            foreach (var entry in traced)
            {
                TraceLine line = entry.Value;
                if (line.Text.StartsWith("Abriendo "))
                {
                    opened[entry.Key] = line.Text.Substring("Abriendo ".Length);
                    ++opens;
                }
                True(line.Port == port || line.Port == port2, "a port: " + line);
                string mine;
                if (opened.TryGetValue(entry.Key, out mine)) Equal(mine, line.Port);
            }
            Equal(500, opens);

            // A new Device on a port already used goes on with the port's key.
            string log = Environment.GetEnvironmentVariable("LG_SIM_LOG");
            int fetches = string.IsNullOrEmpty(log) ? 0 : KeyFetches(log);
            for (int i = 0; i < 5; ++i)
            {
                using (var again = new Device(port)) Identify(again);
                using (var again = new Device(port2)) again.Identify();
            }
            if (!string.IsNullOrEmpty(log))
            {
                True(fetches > 0, "key fetches found in the log");
                Equal(fetches, KeyFetches(log));
            }

            Identify(first);
            BytesEqual(Identifier2, second.Identify().Identifier);
        }
    }

    private static int KeyFetches(string log)
    {
        int n = 0;
        foreach (string line in File.ReadAllLines(log))
            if (line.Contains("\"command\":\"84\"")) ++n;
        return n;
    }

    // ECHO APDUs from `threads` threads, `perThread` each, on the device deviceOf(thread, i), each
    // with data of its own that must come back; every failure counts.
    private static void Echoes(int threads, int perThread, Func<int, int, Device> deviceOf)
    {
        var answered = new int[threads];
        var failures = new List<Exception>();
        var workers = new Thread[threads];
        for (int t = 0; t < workers.Length; ++t)
        {
            int index = t;
            workers[t] = new Thread(() =>
            {
                for (int i = 0; i < perThread; ++i)
                {
                    var apdu = new byte[5 + 16];
                    apdu[0] = 0x80;
                    apdu[1] = 0xEE;
                    apdu[4] = 16;
                    for (int k = 0; k < 16; ++k) apdu[5 + k] = (byte)(index * 64 + i + k);
                    try
                    {
                        ApduResponse r = deviceOf(index, i).Apdu(apdu);
                        if (r.Sw == 0x9000 && SameBytes(Slice(apdu, 5, 16), r.Data))
                            ++answered[index];
                    }
                    catch (Exception e)
                    {
                        lock (failures) failures.Add(e);
                    }
                }
            });
            workers[t].Start();
        }
        foreach (Thread worker in workers) worker.Join();
        if (failures.Count != 0)
            throw new Exception(string.Format("{0} of {1} APDUs failed", failures.Count,
                                              threads * perThread),
                                failures[0]);
        for (int t = 0; t < threads; ++t) Equal(perThread, answered[t]);
    }

    private static void Dispose()
    {
        var device = new Device(port);
        Identify(device);
        device.Dispose();
        device.Dispose();  // twice is fine
        var disposed = Throws<ObjectDisposedException>(() => device.Identify());
        True(disposed.Message.StartsWith(port + ": "), disposed.Message);
        Throws<ObjectDisposedException>(() => device.GetTimestamp());
        Throws<ObjectDisposedException>(() => device.PowerOn());
        Throws<ObjectDisposedException>(() => device.Apdu(Select));
        Throws<ObjectDisposedException>(() => device.KeepOpen = true);

        // Disposed while another thread's call runs: the call completes first and reports its
        // own outcome, an answer or a failure (silent: the device's 1 s time-out).
        foreach (string fault in new[] { "delay_ms=300", "silent" })
        {
            var slow = new Device(port);
            Identify(slow);
            var sent = new ManualResetEvent(false);
            Library.Trace = line =>
            {
                if (line.Text.Contains(" --> ")) sent.Set();
            };
            Fault(fault);
            Identity got = null;
            Exception failure = null;
            var caller = new Thread(() =>
            {
                try { got = slow.Identify(); }
                catch (Exception e) { failure = e; }
            });
            caller.Start();
            True(sent.WaitOne(5000), "the request went out");
            slow.Dispose();
            caller.Join();
            Library.Trace = Log.Add;
            if (fault == "silent")
            {
                var noAnswer = failure as NoAnswerException;
                True(noAnswer != null, "NoAnswerException, got " + failure);
                Equal("Error - No se recibio la aceptacion del LG", noAnswer.Reason);
                Equal(Delivery.Unconfirmed, noAnswer.Delivery);
            }
            else
            {
                Null(failure);
                BytesEqual(Identifier, got.Identifier);
            }
            Throws<ObjectDisposedException>(() => slow.Identify());
        }
        using (var after = new Device(port)) Identify(after);
    }

    private static void Async()
    {
        var device = new Device(port);
        BytesEqual(Identifier, device.IdentifyAsync().Result.Identifier);
        var atr = device.PowerOnAsync();
        var select = device.ApduAsync(new ReadOnlyMemory<byte>(Select));
        var off = device.PowerOffAsync();
        BytesEqual(Atr, atr.Result);
        Equal((ushort)0x9000, select.Result.Sw);
        off.Wait();
        var cancelled = new CancellationTokenSource();
        cancelled.Cancel();
        True(device.IdentifyAsync(cancelled.Token).IsCanceled, "cancelled before it started");
        var refused = Throws<AggregateException>(() => device.ApduAsync(Select).Wait());
        True(refused.InnerException is DeviceRefusedException, "refused: " + refused.InnerException);
        True(((IAsyncDisposable)device).DisposeAsync().AsTask().Wait(10000), "disposed");
        var disposed = Throws<AggregateException>(() => device.IdentifyAsync().Wait());
        True(disposed.InnerException is ObjectDisposedException, "after: " + disposed.InnerException);
    }

    // --- helpers ---------------------------------------------------------------------------------

    private static void Identify(Device device)
    {
        BytesEqual(Identifier, device.Identify().Identifier);
    }

    // Runs a step that must not hang on a thread of its own. A hang inside the library holds its
    // exchange lock for good, so every later test would hang too, and so would a normal exit (the
    // runtime's finalizers free the devices left): the process ends here, at once.
    private static void Within(int seconds, string what, Action step)
    {
        Exception failure = null;
        var worker = new Thread(() =>
        {
            try { step(); }
            catch (Exception e) { failure = e; }
        });
        worker.IsBackground = true;
        worker.Start();
        if (!worker.Join(seconds * 1000))
        {
            Console.WriteLine("FAIL  hung for {0} s: {1}", seconds, what);
            Console.Out.Flush();
            _exit(1);
        }
        if (failure != null) throw new Exception(what + " failed", failure);
    }

    // The runner runs under Mono on Linux only.
    [DllImport("libc")]
    private static extern void _exit(int status);

    [DllImport("libc")]
    private static extern int dup(int fd);

    [DllImport("libc")]
    private static extern int dup2(int from, int to);

    [DllImport("libc")]
    private static extern int close(int fd);

    [DllImport("libc")]
    private static extern int fflush(IntPtr stream);

    // The fault lgsim applies to the next exchange.
    private static void Fault(string fault)
    {
        File.WriteAllText(control, fault + "\n");
    }

    private sealed class TraceLog
    {
        private readonly List<string> lines = new List<string>();

        public void Add(TraceLine line)
        {
            lock (lines) lines.Add(line.Text);
        }

        public void Clear()
        {
            lock (lines) lines.Clear();
        }

        public int Count(Func<string, bool> which)
        {
            lock (lines)
            {
                int n = 0;
                foreach (string line in lines)
                    if (which(line)) ++n;
                return n;
            }
        }
    }

    private static T Throws<T>(Action action) where T : Exception
    {
        try
        {
            action();
        }
        catch (T e)
        {
            return e;
        }
        catch (Exception e)
        {
            throw new Exception(
                string.Format("expected {0}, got {1}", typeof(T).Name, e.GetType().Name), e);
        }
        throw new Exception(string.Format("expected {0}, nothing was thrown", typeof(T).Name));
    }

    private static void Equal<T>(T expected, T actual)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(string.Format("expected \"{0}\", got \"{1}\"", expected, actual));
    }

    private static void BytesEqual(byte[] expected, byte[] actual)
    {
        if (!SameBytes(expected, actual))
            throw new Exception(
                string.Format("expected {0}, got {1}", HexOf(expected), HexOf(actual)));
    }

    private static void True(bool condition, string what = "condition")
    {
        if (!condition) throw new Exception("expected true: " + what);
    }

    private static void False(bool condition)
    {
        if (condition) throw new Exception("expected false");
    }

    private static void Null(object value)
    {
        if (value != null) throw new Exception("expected null, got " + value);
    }

    private static void NotNull(object value)
    {
        if (value == null) throw new Exception("expected an object, got null");
    }

    private static bool SameBytes(byte[] a, byte[] b)
    {
        if (a == null || b == null || a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    private static byte[] Slice(byte[] bytes, int offset, int count)
    {
        var part = new byte[count];
        Array.Copy(bytes, offset, part, 0, count);
        return part;
    }

    private static byte[] Hex(string text)
    {
        var bytes = new byte[text.Length / 2];
        for (int i = 0; i < bytes.Length; ++i)
            bytes[i] = Convert.ToByte(text.Substring(2 * i, 2), 16);
        return bytes;
    }

    private static string HexOf(byte[] bytes)
    {
        return bytes == null ? "null" : BitConverter.ToString(bytes).Replace("-", " ");
    }
}
