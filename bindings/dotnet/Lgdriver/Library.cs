using System;
using System.Collections;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;
using Microsoft.Extensions.Logging;

namespace Lgdriver
{
    /// <summary>
    /// What belongs to the native library as a whole rather than to one device: its version, the
    /// texts of the device's result codes and failure kinds, the counters of every port, and
    /// where the trace of every exchange goes: nowhere by default, a handler with
    /// <see cref="Trace"/>, an <see cref="ILogger"/> with <see cref="Logger"/>, a file with
    /// <see cref="SetTraceFile"/> or the environment variable LGDRIVER_TRACE_FILE.
    /// </summary>
    /// <remarks>
    /// The native library writes its trace (about fifty coloured lines in Spanish per exchange)
    /// on standard output unless told otherwise; a window's or a service's host does not want
    /// them on its console, so this binding tells it otherwise before the first device is
    /// made: nothing of the trace reaches standard output unless the host asks for it, with
    /// <c>Library.Trace = line =&gt; Console.WriteLine(line);</c> for instance.
    /// </remarks>
    public static class Library
    {
        // The one native callback for the process, alive for as long as the class is: the
        // library may call it at any moment while it is installed. The handler it forwards to
        // travels as the callback's user pointer, a GCHandle of a TraceSink.
        private static readonly TraceCallback Forwarder = Forward;
        // Installed while nobody takes the lines, so that the library does not write them to
        // standard output: it drops them at the cost of a call.
        private static readonly TraceCallback Silencer = Drop;
        private static readonly object TraceLock = new object();
        private static GCHandle traceHandle;
        private static volatile Action<TraceLine>? trace;
        private static volatile ILogger? logger;
        // A trace file is set (SetTraceFile or LGDRIVER_TRACE_FILE): with no handler or logger
        // the library writes to it, and no callback may be installed then.
        private static volatile bool traceFile;
        private static volatile bool initialized;

        [ThreadStatic]
        private static bool insideTrace;

        /// <summary>The native library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version
        {
            get { return NativeMethods.Utf8(NativeMethods.lg_version()); }
        }

        /// <summary>
        /// The text of a device result code in the table of device generation 1 or 2 (for
        /// example "Inicialización requerida" for 0x9004; "Código desconocido" for a code the
        /// generation-1 table lacks).
        /// </summary>
        /// <param name="code">The result code.</param>
        /// <param name="generation">The device generation whose table is read: 1 or 2.</param>
        /// <returns>The text.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The generation is not 1 or 2.</exception>
        public static string ResultText(ushort code, int generation = 2)
        {
            Device.CheckGeneration(generation);
            return NativeMethods.Utf8(NativeMethods.lg_result_text(code, generation));
        }

        /// <summary>
        /// Receives every line of the trace instead of the trace file, where the library writes
        /// it while this and <see cref="Logger"/> are null (the default) and a file is set; with
        /// no file either, the lines go nowhere (never to standard output). Each line comes as a
        /// <see cref="TraceLine"/>: the port of the exchange it is about and its text (UTF-8
        /// decoded, without its line break and without the terminal colour sequences that
        /// standard output shows).
        /// </summary>
        /// <remarks>
        /// The handler runs on the thread of the exchange, inside the device operation, one line
        /// at a time for the whole process: with exchanges on several devices in flight the
        /// library hands their lines over one after the other, each whole, from each exchange's
        /// thread in turn. So the handler needs no lock of its own, and a line waits only for the
        /// one being handled: a handler that blocks holds every device's exchange that traces
        /// meanwhile, so it should hand slow work (a network write) to another thread. A device
        /// operation (<see cref="Device.Identify"/>, the card commands...) on any device, and
        /// setting this property, throw <see cref="InvalidOperationException"/> there: the
        /// operation the handler runs in would wait for itself. It may create a
        /// <see cref="Device"/>, dispose one (any, the tracing one too: that one is freed when
        /// its operation ends), set <see cref="Device.KeepOpen"/>, call
        /// <see cref="SetTraceFile"/>, and read <see cref="Version"/> and
        /// <see cref="ResultText"/>; it must not wait for another thread's device operation. An
        /// async call (<see cref="Device.IdentifyAsync"/>...) made there is queued as anywhere
        /// else and runs once the exchange has ended: the handler must not wait for its task.
        /// <para>An exception the handler lets out cannot travel through the native library: the
        /// line is lost, the exchange goes on and the handler stays installed. The first such
        /// exception of a handler is written to standard error (<see cref="Console.Error"/>), the
        /// later ones of the same handler are not, so that a failing handler cannot flood it.
        /// </para>
        /// <para>When the setter returns, the handler it replaced is no longer being called.</para>
        /// </remarks>
        /// <example>
        /// <code>
        /// Library.Trace = line => log.WriteLine("{0} {1}", line.Port, line.Text);
        /// </code>
        /// </example>
        public static Action<TraceLine>? Trace
        {
            get { return trace; }
            set { Install(value, logger, handlerChanged: true); }
        }

        /// <summary>
        /// Receives every line of the trace as a log entry, beside <see cref="Trace"/> when both
        /// are set, instead of the trace file; null (the default) stops it. Called as
        /// <see cref="Trace"/> is: one line at a time for the whole process.
        /// </summary>
        /// <remarks>
        /// Each line is one entry at <see cref="LogLevel.Trace"/> (the level for detail that may
        /// hold sensitive data: the trace shows card data), event id 1 "Exchange", with the
        /// message "PORT TEXT" and the structured values <c>Port</c> (the port of the exchange,
        /// empty outside one) and <c>Line</c> (the text without colour sequences). The logger
        /// is asked <see cref="ILogger.IsEnabled"/> first, so a level switched off costs little.
        /// It runs where <see cref="Trace"/> runs, inside the exchange, with the same rules; an
        /// exception it lets out is handled as the handler's is (the first one written to
        /// standard error, the logger stays).
        /// </remarks>
        /// <example>
        /// <code>
        /// Library.Logger = loggerFactory.CreateLogger("Lgdriver");
        /// </code>
        /// </example>
        public static ILogger? Logger
        {
            get { return logger; }
            set { Install(trace, value, handlerChanged: false); }
        }

        private static void Install(Action<TraceLine>? handler, ILogger? log, bool handlerChanged)
        {
            RefuseInsideTrace();
            lock (TraceLock)
            {
                Initialize();
                if (handlerChanged)
                    trace = handler;
                else
                    logger = log;
                Apply(sinkChanged: true);
            }
        }

        // Before the first exchange of the process: the trace file of the environment, or else
        // silence in place of the library's standard output. Called by every Device's
        // constructor (and by whatever changes the trace), so that no exchange comes before it.
        internal static void EnsureInitialized()
        {
            if (initialized) return;
            lock (TraceLock)
            {
                Initialize();
                Apply(sinkChanged: false);
            }
        }

        // Under TraceLock.
        private static void Initialize()
        {
            if (initialized) return;
            initialized = true;
            Metrics.Touch();
            string? path = Environment.GetEnvironmentVariable(TraceFileVariable);
            if (!string.IsNullOrEmpty(path)) TraceFileFromEnvironment(path!);
        }

        internal const string TraceFileVariable = "LGDRIVER_TRACE_FILE";

        // For the tests: the next Device reads LGDRIVER_TRACE_FILE again, as the first of a
        // fresh process would (the trace file and handler are given back to the default first).
        internal static void ReadEnvironmentAgain()
        {
            lock (TraceLock)
            {
                trace = null;
                logger = null;
                NativeMethods.lg_set_trace_file(null);
                traceFile = false;
                Apply(sinkChanged: false);
                initialized = false;
            }
        }

        // The library would open the file itself at its first line, but only while no callback
        // is installed, and would fall back to standard output when it cannot: opened here
        // instead, a file that cannot be opened leaves the trace silent and is said once.
        private static void TraceFileFromEnvironment(string path)
        {
            string why;
            if (path.IndexOf('\0') >= 0)
            {
                why = "the path holds a NUL character";
            }
            else
            {
                int status;
                try
                {
                    status = NativeMethods.lg_set_trace_file(path);
                }
                catch (ArgumentException e)  // a character the system's code page lacks
                {
                    status = -1;
                    why = e.Message;
                }
                if (status == (int)Status.Ok)
                {
                    traceFile = true;
                    return;
                }
                why = NativeMethods.Utf8(NativeMethods.lg_last_trace_error());
            }
            try
            {
                Console.Error.WriteLine("Lgdriver: {0}={1}: {2}; the trace is not written",
                                        TraceFileVariable, path, why);
            }
            catch (Exception)
            {
                // Standard error itself failed: nothing is left to tell.
            }
        }

        // Under TraceLock: the callback that fits the destinations now set. The handle of a
        // replaced sink is freed once lg_set_trace has returned (the library no longer calls
        // with it then).
        private static TraceCallback? installed;

        private static void Apply(bool sinkChanged)
        {
            Action<TraceLine>? handler = trace;
            ILogger? log = logger;
            TraceCallback? wanted = handler != null || log != null ? Forwarder
                                    : traceFile ? null
                                                : Silencer;
            // Nothing installed yet is the library's own default: no callback.
            if (wanted == installed && (wanted != Forwarder || !sinkChanged)) return;
            GCHandle replaced = traceHandle;
            if (wanted == Forwarder)
            {
                GCHandle handle = GCHandle.Alloc(new TraceSink(handler, log));
                NativeMethods.lg_set_trace(Forwarder, GCHandle.ToIntPtr(handle));
                traceHandle = handle;
            }
            else
            {
                NativeMethods.lg_set_trace(wanted, IntPtr.Zero);
                traceHandle = default(GCHandle);
            }
            installed = wanted;
            if (replaced.IsAllocated) replaced.Free();
        }

        private static void Drop(IntPtr user, IntPtr line)
        {
        }

        /// <summary>
        /// A failure kind in a few English words, as the native library words it: "the device
        /// refused the request (NAK): it did not act on it" for <see cref="Failure.Nak"/>; empty
        /// for <see cref="Failure.None"/> and for a value the library does not know.
        /// </summary>
        /// <param name="failure">The kind.</param>
        /// <returns>The words.</returns>
        public static string FailureText(Failure failure)
        {
            return NativeMethods.Utf8(NativeMethods.lg_failure_text((int)failure));
        }

        // For an exception a host makes itself, perhaps where the native library cannot load
        // (a test with a fake IDevice): the words when they can be had, else none.
        internal static string TryFailureText(Failure failure)
        {
            if (failure == Failure.None) return string.Empty;
            try
            {
                return FailureText(failure);
            }
            catch (DllNotFoundException)
            {
                return string.Empty;
            }
            catch (EntryPointNotFoundException)
            {
                return string.Empty;
            }
            catch (BadImageFormatException)
            {
                return string.Empty;
            }
        }

        /// <summary>
        /// The counters of every port the process has exchanged with, in the order each was first
        /// used: a new snapshot at each read (<see cref="Device.Statistics"/> gives one device's).
        /// Touches no device and waits for no exchange; may be read from any thread, the trace
        /// handler too. The Meter "Lgdriver" reports the same numbers.
        /// </summary>
        public static IReadOnlyList<PortStatistics> Statistics
        {
            get
            {
                ulong count = NativeMethods.lg_statistics_count().ToUInt64();
                var all = new List<PortStatistics>((int)Math.Min(count, 1025UL));
                for (ulong i = 0; i < count; ++i)
                {
                    NativeStatistics native = NativeStatistics.Sized();
                    // The list only grows, so an index below the count is never refused: a
                    // refusal is a fault of the library, said rather than hidden.
                    if (NativeMethods.lg_statistics_at((UIntPtr)i, ref native) != (int)Status.Ok)
                        throw new LgException(string.Format(
                            "The library gave no counters for port number {0} of {1}.", i, count));
                    all.Add(PortStatistics.FromNative(native));
                }
                return all;
            }
        }

        /// <summary>
        /// The name of the <see cref="System.Diagnostics.Metrics.Meter"/> of the binding,
        /// "Lgdriver", for <c>AddMeter(Library.MeterName)</c> (OpenTelemetry) and
        /// <c>dotnet-counters monitor --counters Lgdriver</c>. Its instruments:
        /// <c>lgdriver.exchanges</c> (requests by <c>port</c> and <c>delivery</c>: not_sent,
        /// rejected, unconfirmed, accepted, answered), <c>lgdriver.answers</c> (by <c>port</c>
        /// and <c>result</c>: 9000, other), <c>lgdriver.key_fetches</c>,
        /// <c>lgdriver.sent_bytes</c>, <c>lgdriver.received_bytes</c> (counters by <c>port</c>,
        /// the library's own since the process started), <c>lgdriver.last_answer_time</c> (a
        /// gauge, seconds since 1970) and <c>lgdriver.operation.duration</c> (a histogram in
        /// seconds of each device operation, by <c>port</c>, <c>operation</c> and
        /// <c>delivery</c>). The port is the library's name of it, as in
        /// <see cref="PortStatistics.Port"/>.
        /// </summary>
        public const string MeterName = Metrics.MeterName;

        /// <summary>
        /// Makes a file the destination of the trace, or gives the default back: no trace at
        /// all. A handler set with <see cref="Trace"/> (or a <see cref="Logger"/>) still takes
        /// the lines while it is set.
        /// </summary>
        /// <remarks>
        /// Each line of the file holds the local time (ISO 8601 with microseconds and UTC
        /// offset), the thread id, the port of the exchange ("-" outside one) and the trace line
        /// without colour sequences, separated by spaces:
        /// <c>2026-12-13T10:11:12.123456+01:00 4242 COM3 ACK LG Recibido</c>. The file is opened
        /// for append, never truncated (created readable by its owner only on Linux: it holds
        /// card data), and when it reaches LGDRIVER_TRACE_MAX_KB kilobytes (default 10240) it is
        /// renamed to "PATH.1" and a new one starts. Without a call, the environment variable
        /// LGDRIVER_TRACE_FILE names the file, for a host that cannot be changed (read when the
        /// first <see cref="Device"/> is made; a file it names that cannot be opened is said once
        /// on standard error, and the trace stays off).
        /// </remarks>
        /// <param name="path">The file, or null for no file.</param>
        /// <exception cref="ArgumentException"><paramref name="path"/> is empty or holds a NUL
        /// character.</exception>
        /// <exception cref="System.IO.IOException">The file cannot be opened; the message ends
        /// with the system's reason ("No such file or directory"). The trace stays where it
        /// was.</exception>
        public static void SetTraceFile(string? path)
        {
            if (path != null)
            {
                if (path.Length == 0)
                    throw new ArgumentException("The trace file's path must not be empty.",
                                                nameof(path));
                // The library reads the path up to its first NUL: it would open another file.
                if (path.IndexOf('\0') >= 0)
                    throw new ArgumentException(
                        "The trace file's path must not hold a NUL character.", nameof(path));
            }
            EnsureInitialized();
            int status = NativeMethods.lg_set_trace_file(path);
            if (status == (int)Status.Ok)
            {
                traceFile = path != null;
                // Inside the handler the forwarder is installed and stays: nothing to change,
                // and the lock may be held by a thread waiting for this very handler.
                if (!insideTrace)
                {
                    lock (TraceLock) Apply(sinkChanged: false);
                }
                return;
            }
            // The reason is the calling thread's, and this thread made the call just now.
            string reason = NativeMethods.Utf8(NativeMethods.lg_last_trace_error());
            if (status == (int)Status.NoAnswer)
                throw new System.IO.IOException(string.Format(
                    "The trace file {0} cannot be opened: {1}", path, reason));
            throw new ArgumentException(
                string.Format("The library refused the trace file {0}: {1}", path, reason),
                nameof(path));
        }

        // A change of the trace from inside the handler would wait for the handlers running on
        // other threads, which may wait for this thread's exchange: refused instead of hanging.
        // (A device operation there is refused by the library itself, with LG_BUSY.)
        private static void RefuseInsideTrace()
        {
            if (insideTrace)
                throw new InvalidOperationException("The trace handler must not change the trace.");
        }

        private static void Forward(IntPtr user, IntPtr line)
        {
            if (!(GCHandle.FromIntPtr(user).Target is TraceSink sink)) return;
            try
            {
                var traced = new TraceLine(NativeMethods.Utf8(NativeMethods.lg_trace_port()),
                                           NativeMethods.TraceText(line));
                insideTrace = true;
                try
                {
                    sink.Deliver(traced);
                }
                finally
                {
                    insideTrace = false;
                }
            }
            catch (Exception e)
            {
                // Whatever Deliver did not catch itself (no memory for a string...).
                sink.Report("the trace", e);
            }
        }

        // What one installation of the trace is: the handler and the logger, and whether an
        // exception of each has been reported yet. A new installation reports again.
        private sealed class TraceSink
        {
            private static readonly EventId Exchange = new EventId(1, "Exchange");
            private static readonly Func<TraceState, Exception?, string> Format =
                (state, _) => state.ToString();

            private readonly Action<TraceLine>? handler;
            private readonly ILogger? log;
            private int handlerFaulted;
            private int loggerFaulted;

            internal TraceSink(Action<TraceLine>? handler, ILogger? log)
            {
                this.handler = handler;
                this.log = log;
            }

            // Nothing may unwind through the library's frames: the exchange would be left half
            // done, its locks held. A failure is said once, so that a handler that fails on every
            // line shows why without burying standard error; the other destination still gets
            // the line.
            internal void Deliver(TraceLine line)
            {
                if (handler != null)
                {
                    try
                    {
                        handler(line);
                    }
                    catch (Exception e)
                    {
                        if (Interlocked.Exchange(ref handlerFaulted, 1) == 0)
                            Report("the trace handler", e);
                    }
                }
                if (log != null)
                {
                    try
                    {
                        if (log.IsEnabled(LogLevel.Trace))
                            log.Log(LogLevel.Trace, Exchange, new TraceState(line), null, Format);
                    }
                    catch (Exception e)
                    {
                        if (Interlocked.Exchange(ref loggerFaulted, 1) == 0)
                            Report("the trace logger", e);
                    }
                }
            }

            internal void Report(string who, Exception e)
            {
                try
                {
                    Console.Error.WriteLine(
                        "Lgdriver: " + who + " threw an exception; its line is lost, it stays " +
                        "installed, and its later exceptions are not reported: " + e);
                }
                catch (Exception)
                {
                    // Standard error itself failed: nothing is left to tell.
                }
            }
        }

        // The structured state of a trace entry: Port and Line, and the template a logging
        // provider shows or indexes them by.
        private sealed class TraceState : IReadOnlyList<KeyValuePair<string, object?>>
        {
            private readonly TraceLine line;

            internal TraceState(TraceLine line)
            {
                this.line = line;
            }

            public int Count => 3;

            public KeyValuePair<string, object?> this[int index] => index switch
            {
                0 => new KeyValuePair<string, object?>("Port", line.Port),
                1 => new KeyValuePair<string, object?>("Line", line.Text),
                2 => new KeyValuePair<string, object?>("{OriginalFormat}", "{Port} {Line}"),
                _ => throw new ArgumentOutOfRangeException(nameof(index)),
            };

            public IEnumerator<KeyValuePair<string, object?>> GetEnumerator()
            {
                for (int i = 0; i < Count; ++i) yield return this[i];
            }

            IEnumerator IEnumerable.GetEnumerator() => GetEnumerator();

            public override string ToString() => line.ToString();
        }
    }

    /// <summary>
    /// One line of the trace, as <see cref="Library.Trace"/> receives it: the port of the
    /// exchange it is about and its text.
    /// </summary>
    public sealed class TraceLine
    {
        /// <summary>Creates a line.</summary>
        /// <param name="port">The port of the exchange; empty outside one.</param>
        /// <param name="text">The line's text.</param>
        public TraceLine(string? port, string? text)
        {
            Port = port ?? string.Empty;
            Text = text ?? string.Empty;
        }

        /// <summary>
        /// The port of the exchange the line is about, as its <see cref="Device"/> names it
        /// ("COM3", "/dev/ttyUSB0"), or an empty string for a line outside any exchange.
        /// </summary>
        public string Port { get; }

        /// <summary>
        /// The line in the library's words, UTF-8 decoded, without its line break and without
        /// terminal colour sequences ("ACK LG Recibido").
        /// </summary>
        public string Text { get; }

        /// <summary>The port and the text, separated by a space: "COM3 ACK LG Recibido".</summary>
        /// <returns>The line as a log shows it.</returns>
        public override string ToString()
        {
            return Port.Length == 0 ? Text : Port + " " + Text;
        }
    }
}
