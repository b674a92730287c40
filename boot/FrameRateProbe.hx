import flash.display.Stage;
import flash.display.Stage3D;
import flash.display3D.Context3D;
import flash.display3D.Context3DProfile;
import flash.events.ErrorEvent;
import flash.events.Event;
import flash.text.TextField;
import flash.text.TextFieldAutoSize;
import flash.text.TextFormat;

/**
	The frame-rate check of `--fps-check` runs: measures the rate the player reaches on the bare
	stage and with an empty Stage3D scene, then loads the game and keeps showing, once a second, the
	results beside the monitor rate, the stage's limit, the live rate and the active renderer.

	Only focused frames count: an unfocused player is throttled, so its frames would measure the
	throttling, not the player.
**/
@:keep
class FrameRateProbe {
	var screen:Stage;
	var loadGame:Void->Void;
	var monitorRate:Void->Int;
	var panel:TextField = new TextField();
	var phase:String = "2D";
	var slot:Stage3D = null;
	var testContext:Context3D = null;
	var plain:String = "…";
	var minimal:String = "…";
	var frames:Int = 0;
	var start:Int = 0;
	var focused:Bool = true;

	public function new(screen:Stage, loadGame:Void->Void, monitorRate:Void->Int) {
		this.screen = screen;
		this.loadGame = loadGame;
		this.monitorRate = monitorRate;
		panel.defaultTextFormat = new TextFormat("_sans", 14, 0xFFFFFF);
		panel.autoSize = TextFieldAutoSize.LEFT;
		panel.background = true;
		panel.backgroundColor = 0x141414;
		panel.selectable = false;
		panel.mouseEnabled = false;
		panel.x = 8;
		panel.y = 42;
		show("Проверка 2D. Оставь окно игры активным.");
		screen.addEventListener(Event.ACTIVATE, focus);
		screen.addEventListener(Event.DEACTIVATE, focus);
		screen.addEventListener(Event.ENTER_FRAME, tick);
		reset();
	}

	// Re-adding keeps the overlay above whatever the game has put on the stage since.
	function show(text:String):Void {
		panel.text = text;
		if (panel.parent != screen || screen.getChildIndex(panel) != screen.numChildren - 1)
			screen.addChild(panel);
	}

	// The first 500 ms after a (re)start are not counted: the frames right after a focus change or a
	// new context are not representative.
	function reset():Void {
		frames = 0;
		start = flash.Lib.getTimer() + 500;
	}

	function focus(event:Event):Void {
		focused = event.type == Event.ACTIVATE;
		reset();
	}

	function tick(event:Event):Void {
		if (!focused)
			return;
		var now = flash.Lib.getTimer();
		if (phase == "waiting") {
			if (now - start > 5000)
				finishTest("нет ответа");
			return;
		}
		if (testContext != null) {
			try {
				testContext.clear(0.06, 0.06, 0.06, 1);
				testContext.present();
			} catch (error:flash.errors.Error) {
				finishTest("ошибка " + error.errorID);
				return;
			}
		}
		if (now < start)
			return;
		frames += 1;
		var elapsed = now - start;
		if (elapsed < (phase == "game" ? 1000 : 2500))
			return;
		var fps = Std.string(Math.round(frames * 1000 / elapsed));
		frames = 0;
		start = now;
		if (phase == "2D") {
			plain = fps;
			phase = "waiting";
			show("2D: " + plain + " FPS   Проверка пустой 3D-сцены…");
			try {
				slot = screen.stage3Ds[0];
				slot.addEventListener(Event.CONTEXT3D_CREATE, ready);
				slot.addEventListener(ErrorEvent.ERROR, unavailable);
				slot.requestContext3D("auto", Context3DProfile.BASELINE);
			} catch (error:flash.errors.Error) {
				finishTest("ошибка " + error.errorID);
			}
		} else if (phase == "3D") {
			finishTest(fps);
		} else {
			var renderer = "без активного Stage3D";
			for (layer in screen.stage3Ds) {
				if (layer.context3D != null && layer.visible) {
					renderer = layer.context3D.driverInfo + " (" + layer.context3D.profile + ")";
					break;
				}
			}
			show("2D: " + plain + "   Пустая 3D: " + minimal + "   Монитор: " + monitorRate() + " Гц   Лимит Flash: "
				+ screen.frameRate + "   Сейчас: " + fps + " FPS\n" + renderer);
		}
	}

	// Also taken when the layer recreates its context during the 3D test (a lost device).
	function ready(event:Event):Void {
		try {
			testContext = slot.context3D;
			testContext.configureBackBuffer(320, 240, 0, true);
			phase = "3D";
			reset();
		} catch (error:flash.errors.Error) {
			finishTest("ошибка " + error.errorID);
		}
	}

	function unavailable(event:ErrorEvent):Void {
		finishTest("недоступна");
	}

	// Reached from frames, Stage3D events and errors; only the first end counts, and the game is
	// loaded whatever the 3D result was.
	function finishTest(result:String):Void {
		if (phase == "game")
			return;
		minimal = result;
		phase = "game";
		if (slot != null) {
			slot.removeEventListener(Event.CONTEXT3D_CREATE, ready);
			slot.removeEventListener(ErrorEvent.ERROR, unavailable);
		}
		if (testContext != null)
			testContext.dispose(false);
		testContext = null;
		reset();
		loadGame();
	}
}
